#pragma once

// Plain records that the browser source fills from a received request and hands to its
// listeners, so that listeners never see the generated message classes. Each record is a value
// type owning its UTF-8 strings; a default-constructed record holds the defaults below. No record
// carries a window id: the window travels beside the record.
//
// SetCookieInfo and RegisterJavaScriptDataInfo are also built by the browser host itself.

#include <cstdint>
#include <string>

namespace kova::scene {
class IMESetComposition;
class IMEConfirmComposition;
}  // namespace kova::scene

namespace kova::scene::browser {

class Initialize;
class Navigate;
class SetCookie;
class AddWhitelistEntry;
class RegisterJavaScriptData;
class CreateWindow;

// From Initialize (103). Only the fields present in the message overwrite these defaults; an
// absent log_level gives 1 (the engine's default severity), a present 0 turns logging off.
struct InitializeInfo {
  std::string cachePath;
  std::string logFile;
  std::string locale;
  uint32_t logLevel = 1;
  bool flag = false;
  bool allowAllCertificates = false;
  bool allowAllUrls = false;
  bool smoothScrolling = false;
  std::string extraText;
  std::string cookieStoragePath;
  uint32_t extraValue = 0;
  uint32_t backgroundColor = 0;  // 32-bit ARGB; 0 selects the built-in colour
  std::string userAgentProduct;
  bool systemFlash = false;
};

// From CreateWindow (120). The bounds and the buffer travel beside it.
struct CreateWindowInfo {
  bool reportScroll = false;
  bool transparent = false;
  bool localStorage = false;
  uint32_t auxiliaryHeight = 0;
  std::string extra;
  std::string auxiliaryUrl;
};

// From Navigate (104).
struct NavigateInfo {
  uint32_t action = 0;  // a NavigateAction value; an absent or out-of-range action is Load (0)
  std::string url;
};

// From SetCookie (123).
struct SetCookieInfo {
  std::string url;
  std::string name;
  std::string value;
  std::string domain;
  std::string path;
  double expires = 0;  // seconds since 1970
  bool httpOnly = false;
  bool secure = false;
};

// From AddWhitelistEntry (115).
struct AddWhitelistEntryInfo {
  std::string pattern;
  bool isRegex = false;
  uint32_t permissions = 0;  // WhitelistPermission bits
};

// From RegisterJavaScriptData (119). A message without field 3 gives flag true; a record built
// by the host itself starts from false like every other plain record.
struct RegisterJavaScriptDataInfo {
  std::string name;
  std::string value;
  bool flag = false;
  std::string objectName;
};

// From IMESetComposition (302).
struct IMESetCompositionInfo {
  std::string text;
  uint32_t underlineStart = 0;
  uint32_t underlineEnd = 0;
  uint32_t selectionStart = 0;
  uint32_t selectionEnd = 0;
  uint32_t underlineColor = 0;  // ARGB
  bool underlineThick = false;
};

// From IMEConfirmComposition (303).
struct IMEConfirmCompositionInfo {
  std::string text;
  uint32_t rangeStart = 0;
  uint32_t rangeEnd = 0;
  bool keepSelection = false;
};

// Each function builds a fresh record from a parsed request. InitializeInfo takes only the
// present fields; every other record copies each member from its field, present or not, so an
// absent field gives the schema's default (true for the flag of RegisterJavaScriptData).
InitializeInfo MakeInitializeInfo(const Initialize& message);
CreateWindowInfo MakeCreateWindowInfo(const CreateWindow& message);
NavigateInfo MakeNavigateInfo(const Navigate& message);
SetCookieInfo MakeSetCookieInfo(const SetCookie& message);
AddWhitelistEntryInfo MakeAddWhitelistEntryInfo(const AddWhitelistEntry& message);
RegisterJavaScriptDataInfo MakeRegisterJavaScriptDataInfo(const RegisterJavaScriptData& message);
IMESetCompositionInfo MakeIMESetCompositionInfo(const kova::scene::IMESetComposition& message);
IMEConfirmCompositionInfo MakeIMEConfirmCompositionInfo(
    const kova::scene::IMEConfirmComposition& message);

}  // namespace kova::scene::browser
