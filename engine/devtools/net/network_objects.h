// The engine's request, response and SSL-information records (the classes behind CefRequest,
// CefResponse and CefSSLInfo), for the request interception.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/cef_request.h"

namespace kova::engine {

class RequestImpl : public CefRequest {
 public:
  bool IsReadOnly() override { return read_only_; }
  CefString GetURL() override { return url_; }
  void SetURL(const CefString& url) override {
    if (!read_only_) url_ = url.ToString();
  }
  CefString GetMethod() override { return method_; }
  void SetMethod(const CefString& method) override {
    if (!read_only_) method_ = method.ToString();
  }
  void GetHeaderMap(HeaderMap& headers) override { headers = headers_; }
  void SetHeaderMap(const HeaderMap& headers) override {
    if (!read_only_) headers_ = headers;
  }
  std::string GetPostData() override { return post_data_; }
  cef_resource_type_t GetResourceType() override { return type_; }
  uint64_t GetIdentifier() override { return id_; }

  // The layer's own access (no read-only check).
  void set_read_only(bool value) { read_only_ = value; }
  void Fill(std::string url, std::string method, HeaderMap headers, std::string post_data,
            cef_resource_type_t type, uint64_t id) {
    url_ = std::move(url), method_ = std::move(method), headers_ = std::move(headers);
    post_data_ = std::move(post_data), type_ = type, id_ = id;
  }
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const HeaderMap& headers() const { return headers_; }

 private:
  bool read_only_ = false;
  std::string url_, method_ = "GET", post_data_;
  HeaderMap headers_;
  cef_resource_type_t type_ = RT_SUB_RESOURCE;
  uint64_t id_ = 0;
  IMPLEMENT_REFCOUNTING(RequestImpl);
};

class ResponseImpl : public CefResponse {
 public:
  bool IsReadOnly() override { return read_only_; }
  int GetStatus() override { return status_; }
  void SetStatus(int status) override {
    if (!read_only_) status_ = status;
  }
  CefString GetStatusText() override { return status_text_; }
  void SetStatusText(const CefString& text) override {
    if (!read_only_) status_text_ = text.ToString();
  }
  CefString GetMimeType() override { return mime_type_; }
  void SetMimeType(const CefString& type) override {
    if (!read_only_) mime_type_ = type.ToString();
  }
  CefString GetHeader(const CefString& name) override;
  void GetHeaderMap(HeaderMap& headers) override { headers = headers_; }
  void SetHeaderMap(const HeaderMap& headers) override {
    if (!read_only_) headers_ = headers;
  }
  void set_read_only(bool value) { read_only_ = value; }
  const HeaderMap& headers() const { return headers_; }

 private:
  bool read_only_ = false;
  int status_ = 0;
  std::string status_text_, mime_type_;
  HeaderMap headers_;
  IMPLEMENT_REFCOUNTING(ResponseImpl);
};

// One name of a certificate as parsed by the TLS probe.
struct CertificateName {
  std::string common_name, locality, state, country;
  std::vector<std::string> organizations, units;
};

struct CertificateRecord {
  CertificateName subject, issuer;
  std::string serial_hex;
  double valid_start = 0, valid_expiry = 0;
  std::string der;
  std::string sha256;  // fingerprint of der (raw bytes)
};

class PrincipalImpl : public CefSSLCertPrincipal {
 public:
  explicit PrincipalImpl(CertificateName name) : name_(std::move(name)) {}
  CefString GetDisplayName() override;
  CefString GetCommonName() override { return name_.common_name; }
  CefString GetLocalityName() override { return name_.locality; }
  CefString GetStateOrProvinceName() override { return name_.state; }
  CefString GetCountryName() override { return name_.country; }
  void GetOrganizationNames(std::vector<CefString>& names) override;
  void GetOrganizationUnitNames(std::vector<CefString>& names) override;

 private:
  CertificateName name_;
  IMPLEMENT_REFCOUNTING(PrincipalImpl);
};

class SSLInfoImpl : public CefSSLInfo {
 public:
  explicit SSLInfoImpl(CertificateRecord record) : record_(std::move(record)) {}
  CefRefPtr<CefSSLCertPrincipal> GetSubject() override { return new PrincipalImpl(record_.subject); }
  CefRefPtr<CefSSLCertPrincipal> GetIssuer() override { return new PrincipalImpl(record_.issuer); }
  CefString GetSerialNumber() override { return record_.serial_hex; }
  double GetValidStart() override { return record_.valid_start; }
  double GetValidExpiry() override { return record_.valid_expiry; }
  std::string GetDEREncoded() override { return record_.der; }

 private:
  CertificateRecord record_;
  IMPLEMENT_REFCOUNTING(SSLInfoImpl);
};

// Header-name comparison without ASCII case.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// A path that no server ever serves, for a request the layer answers itself: name, then 96
// random bits ("/.kova-<name>-<24 hex digits>").
std::string UnguessablePath(const std::string& name);

}  // namespace kova::engine
