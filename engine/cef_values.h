// Engine values (CefValue, CefListValue, CefDictionaryValue, CefBinaryValue) and JSON parsing.
//
// Values are host-side data: they never touch a page by themselves. A value object is not
// synchronised: use it on one thread at a time (handing it to another thread is fine). Lists and
// dictionaries hold counted references to their elements, so a value read out of a container
// and changed is changed inside the container too; Copy() makes a deep, independent copy.
// Dictionaries keep their keys in insertion order (the order JSON text lists them); setting an
// existing key replaces its value in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_string.h"

enum cef_value_type_t {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
  VTYPE_INT,
  VTYPE_DOUBLE,
  VTYPE_STRING,
  VTYPE_BINARY,
  VTYPE_DICTIONARY,
  VTYPE_LIST,
};

enum cef_json_parser_options_t {
  JSON_PARSER_RFC = 0,
  // Accepts a comma after the last element of an array or the last member of an object.
  JSON_PARSER_ALLOW_TRAILING_COMMAS = 1 << 0,
};

class CefListValue;
class CefDictionaryValue;

class CefBinaryValue : public virtual CefBaseRefCounted {
 public:
  // A copy of size bytes at data (null data or size 0: an empty value).
  static CefRefPtr<CefBinaryValue> Create(const void* data, size_t size);
  virtual size_t GetSize() = 0;
  // Copies up to buffer_size bytes starting at data_offset; answers how many were copied.
  virtual size_t GetData(void* buffer, size_t buffer_size, size_t data_offset) = 0;
  virtual CefRefPtr<CefBinaryValue> Copy() = 0;
};

class CefValue : public virtual CefBaseRefCounted {
 public:
  // A new value of type VTYPE_INVALID.
  static CefRefPtr<CefValue> Create();

  virtual bool IsValid() = 0;  // always true: a value object stays usable
  virtual cef_value_type_t GetType() = 0;
  // Same type and equal content (containers compared element by element).
  virtual bool IsEqual(CefRefPtr<CefValue> that) = 0;
  virtual CefRefPtr<CefValue> Copy() = 0;

  // Getters answer the type's zero value (false, 0, empty, null) for a value of another type.
  virtual bool GetBool() = 0;
  virtual int GetInt() = 0;
  virtual double GetDouble() = 0;  // an int value is widened
  virtual CefString GetString() = 0;
  virtual CefRefPtr<CefBinaryValue> GetBinary() = 0;
  virtual CefRefPtr<CefDictionaryValue> GetDictionary() = 0;
  virtual CefRefPtr<CefListValue> GetList() = 0;

  // Setters change the type; they answer true (a null container argument answers false).
  virtual bool SetNull() = 0;
  virtual bool SetBool(bool value) = 0;
  virtual bool SetInt(int value) = 0;
  virtual bool SetDouble(double value) = 0;
  virtual bool SetString(const CefString& value) = 0;
  virtual bool SetBinary(CefRefPtr<CefBinaryValue> value) = 0;
  virtual bool SetDictionary(CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(CefRefPtr<CefListValue> value) = 0;
};

class CefListValue : public virtual CefBaseRefCounted {
 public:
  static CefRefPtr<CefListValue> Create();

  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefListValue> Copy() = 0;
  // Growing fills with null values; shrinking drops the tail.
  virtual bool SetSize(size_t size) = 0;
  virtual size_t GetSize() = 0;
  virtual bool Clear() = 0;
  virtual bool Remove(size_t index) = 0;
  // VTYPE_INVALID for an index past the end.
  virtual cef_value_type_t GetType(size_t index) = 0;
  // The element itself (null past the end).
  virtual CefRefPtr<CefValue> GetValue(size_t index) = 0;
  virtual bool GetBool(size_t index) = 0;
  virtual int GetInt(size_t index) = 0;
  virtual double GetDouble(size_t index) = 0;
  virtual CefString GetString(size_t index) = 0;
  virtual CefRefPtr<CefDictionaryValue> GetDictionary(size_t index) = 0;
  virtual CefRefPtr<CefListValue> GetList(size_t index) = 0;
  // Setting past the end grows the list (null values in between).
  virtual bool SetValue(size_t index, CefRefPtr<CefValue> value) = 0;
  virtual bool SetNull(size_t index) = 0;
  virtual bool SetBool(size_t index, bool value) = 0;
  virtual bool SetInt(size_t index, int value) = 0;
  virtual bool SetDouble(size_t index, double value) = 0;
  virtual bool SetString(size_t index, const CefString& value) = 0;
  virtual bool SetDictionary(size_t index, CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(size_t index, CefRefPtr<CefListValue> value) = 0;
};

class CefDictionaryValue : public virtual CefBaseRefCounted {
 public:
  using KeyList = std::vector<CefString>;
  static CefRefPtr<CefDictionaryValue> Create();

  virtual bool IsValid() = 0;
  virtual CefRefPtr<CefDictionaryValue> Copy() = 0;
  virtual size_t GetSize() = 0;
  virtual bool Clear() = 0;
  virtual bool HasKey(const CefString& key) = 0;
  // The keys in insertion order.
  virtual bool GetKeys(KeyList& keys) = 0;
  virtual bool Remove(const CefString& key) = 0;
  virtual cef_value_type_t GetType(const CefString& key) = 0;
  virtual CefRefPtr<CefValue> GetValue(const CefString& key) = 0;
  virtual bool GetBool(const CefString& key) = 0;
  virtual int GetInt(const CefString& key) = 0;
  virtual double GetDouble(const CefString& key) = 0;
  virtual CefString GetString(const CefString& key) = 0;
  virtual CefRefPtr<CefDictionaryValue> GetDictionary(const CefString& key) = 0;
  virtual CefRefPtr<CefListValue> GetList(const CefString& key) = 0;
  virtual bool SetValue(const CefString& key, CefRefPtr<CefValue> value) = 0;
  virtual bool SetNull(const CefString& key) = 0;
  virtual bool SetBool(const CefString& key, bool value) = 0;
  virtual bool SetInt(const CefString& key, int value) = 0;
  virtual bool SetDouble(const CefString& key, double value) = 0;
  virtual bool SetString(const CefString& key, const CefString& value) = 0;
  virtual bool SetDictionary(const CefString& key, CefRefPtr<CefDictionaryValue> value) = 0;
  virtual bool SetList(const CefString& key, CefRefPtr<CefListValue> value) = 0;
};

// Parses one JSON text (UTF-8 when given as std::string, else the UTF-16 text converted). Null
// for text that is not exactly one JSON value (trailing garbage, a lone "{", empty text), for
// text nested deeper than 200 levels, and for numbers that do not fit a double. Integers that
// fit 32 bits become VTYPE_INT, every other number VTYPE_DOUBLE. Any thread.
CefRefPtr<CefValue> CefParseJSON(const CefString& json_string, cef_json_parser_options_t options);
CefRefPtr<CefValue> CefParseJSON(const std::string& json_utf8, cef_json_parser_options_t options);
CefRefPtr<CefValue> CefParseJSON(const char* json_utf8, cef_json_parser_options_t options);

// JSON text of a value (dictionaries in key order). Empty for an invalid or binary value and for
// non-finite doubles anywhere inside.
CefString CefWriteJSON(CefRefPtr<CefValue> node);
