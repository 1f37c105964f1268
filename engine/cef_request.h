// Requests, responses, resource handlers, certificates and the request handler of a client.
//
// Threads: the request handler's callbacks run on the thread each comment names. CefRequest
// and CefResponse objects are plain counted records: use one from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/cef_base.h"
#include "engine/cef_string.h"
#include "engine/cef_types.h"

class CefBrowser;
class CefFrame;

enum cef_return_value_t { RV_CANCEL = 0, RV_CONTINUE = 1, RV_CONTINUE_ASYNC = 2 };

// The kind of a request, as the engine classifies it.
enum cef_resource_type_t {
  RT_MAIN_FRAME = 0,
  RT_SUB_FRAME = 1,
  RT_STYLESHEET = 2,
  RT_SCRIPT = 3,
  RT_IMAGE = 4,
  RT_FONT_RESOURCE = 5,
  RT_SUB_RESOURCE = 6,
  RT_MEDIA = 8,
  RT_XHR = 13,
  RT_PING = 14,
};

class CefRequest : public virtual CefBaseRefCounted {
 public:
  // Header names keep the case they were given in; several values per name are allowed.
  using HeaderMap = std::multimap<CefString, CefString>;

  static CefRefPtr<CefRequest> Create();

  // A read-only request ignores every setter (requests handed to OnBeforeBrowse,
  // GetResourceHandler, OnResourceRedirect and OnResourceResponse are read-only; the one of
  // OnBeforeResourceLoad is writable until the callback returns or Continue is called).
  virtual bool IsReadOnly() = 0;
  virtual CefString GetURL() = 0;
  virtual void SetURL(const CefString& url) = 0;
  virtual CefString GetMethod() = 0;
  virtual void SetMethod(const CefString& method) = 0;
  virtual void GetHeaderMap(HeaderMap& headers) = 0;
  virtual void SetHeaderMap(const HeaderMap& headers) = 0;
  // The body of a POST or PUT as the page sent it (empty when none or not available).
  virtual std::string GetPostData() = 0;
  virtual cef_resource_type_t GetResourceType() = 0;
  // Unique per request for the process's life (redirect hops keep the first hop's number).
  virtual uint64_t GetIdentifier() = 0;
};

class CefResponse : public virtual CefBaseRefCounted {
 public:
  using HeaderMap = std::multimap<CefString, CefString>;

  static CefRefPtr<CefResponse> Create();

  virtual bool IsReadOnly() = 0;
  virtual int GetStatus() = 0;
  virtual void SetStatus(int status) = 0;
  virtual CefString GetStatusText() = 0;
  virtual void SetStatusText(const CefString& text) = 0;
  virtual CefString GetMimeType() = 0;
  virtual void SetMimeType(const CefString& type) = 0;
  // The first value of a header (names compared without case), empty when absent.
  virtual CefString GetHeader(const CefString& name) = 0;
  virtual void GetHeaderMap(HeaderMap& headers) = 0;
  virtual void SetHeaderMap(const HeaderMap& headers) = 0;
};

// Continues a resource handler's request: any thread, once (later calls do nothing).
class CefCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

// Answers a request decision later: any thread, once (later calls do nothing). A callback
// released without an answer cancels.
class CefRequestCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue(bool allow) = 0;
  virtual void Cancel() = 0;
};

struct CefCookie;

// Serves one request from the application. All calls come on TID_IO, in this order:
// ProcessRequest; once its callback continued, GetResponseHeaders; then ReadResponse until it
// answers false. Cancel comes instead when the request goes away first.
class CefResourceHandler : public virtual CefBaseRefCounted {
 public:
  // True takes the request; call callback->Continue() (now or later) when the headers are
  // ready, callback->Cancel() to fail it. False fails the request.
  virtual bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) = 0;
  // Status (0 counts as 200), status text, MIME type and headers; response_length is the body
  // length or -1 when unknown; a non-empty redirectUrl redirects the request there.
  virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& response_length,
                                  CefString& redirectUrl) = 0;
  // Copies up to bytes_to_read bytes to data_out and sets bytes_read. True with bytes_read > 0:
  // more may follow. True with bytes_read == 0: data is not ready, call callback->Continue()
  // when it is. False: the body is complete. The body is capped at 256 MiB (past it the request
  // fails).
  virtual bool ReadResponse(void* data_out, int bytes_to_read, int& bytes_read,
                            CefRefPtr<CefCallback> callback) = 0;
  // Whether a cookie may be sent with / stored from this handler's request.
  virtual bool CanGetCookie(const CefCookie& cookie);
  virtual bool CanSetCookie(const CefCookie& cookie);
  virtual void Cancel() = 0;
};

// One distinguished name of a certificate.
class CefSSLCertPrincipal : public virtual CefBaseRefCounted {
 public:
  // The common name, or else the first organisation name, or else the first unit name.
  virtual CefString GetDisplayName() = 0;
  virtual CefString GetCommonName() = 0;
  virtual CefString GetLocalityName() = 0;
  virtual CefString GetStateOrProvinceName() = 0;
  virtual CefString GetCountryName() = 0;
  // In the order of the certificate's name.
  virtual void GetOrganizationNames(std::vector<CefString>& names) = 0;
  virtual void GetOrganizationUnitNames(std::vector<CefString>& names) = 0;
};

// The server certificate (leaf) of a connection.
class CefSSLInfo : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefSSLCertPrincipal> GetSubject() = 0;
  virtual CefRefPtr<CefSSLCertPrincipal> GetIssuer() = 0;
  // Hexadecimal serial number and validity (seconds since 1970, UTC).
  virtual CefString GetSerialNumber() = 0;
  virtual double GetValidStart() = 0;
  virtual double GetValidExpiry() = 0;
  // The certificate in DER form.
  virtual std::string GetDEREncoded() = 0;
};

class CefRequestHandler : public virtual CefBaseRefCounted {
 public:
  // TID_UI. A navigation of frame (also each redirect hop, with is_redirect and the hop's own
  // URL) is about to go on; true cancels it (the load fails with ERR_BLOCKED_BY_CLIENT and the
  // server is not contacted). Only navigations that make a request are asked: about:, data:,
  // blob: and same-document navigations are not (the engine pauses requests, not commits).
  virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                              CefRefPtr<CefRequest> /*request*/, bool /*is_redirect*/) {
    return false;
  }
  // TID_IO. Every request (navigations after OnBeforeBrowse allowed them, redirect hops,
  // sub-resources, requests of the page's dedicated workers) before it goes on; a resource the
  // page's memory cache answers makes no request and is not asked. request is writable: its URL, method and headers as left
  // here are what the server receives. RV_CANCEL fails it, RV_CONTINUE_ASYNC waits for
  // callback->Continue(allow).
  virtual cef_return_value_t OnBeforeResourceLoad(CefRefPtr<CefBrowser> /*browser*/,
                                                  CefRefPtr<CefFrame> /*frame*/,
                                                  CefRefPtr<CefRequest> /*request*/,
                                                  CefRefPtr<CefRequestCallback> /*callback*/) {
    return RV_CONTINUE;
  }
  // TID_IO, after OnBeforeResourceLoad: a handler serves the request instead of the network.
  virtual CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> /*browser*/,
                                                           CefRefPtr<CefFrame> /*frame*/,
                                                           CefRefPtr<CefRequest> /*request*/) {
    return nullptr;
  }
  // TID_IO. The server redirected request to new_url (before the new hop's OnBeforeBrowse /
  // OnBeforeResourceLoad). Changing new_url has no effect.
  virtual void OnResourceRedirect(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                  CefRefPtr<CefRequest> /*request*/, CefString& /*new_url*/) {}
  // TID_IO. The response headers of request arrived (status, status text, MIME type, headers).
  // The answer is not used: the response is not changed.
  virtual bool OnResourceResponse(CefRefPtr<CefBrowser> /*browser*/, CefRefPtr<CefFrame> /*frame*/,
                                  CefRefPtr<CefRequest> /*request*/,
                                  CefRefPtr<CefResponse> /*response*/) {
    return false;
  }
  // TID_IO. Before every request to an https origin goes to the network (after
  // OnBeforeResourceLoad and GetResourceHandler), with the certificate the server presents
  // (read by the layer's own TLS handshake, about 30 ms once per origin, on a thread of its own:
  // the origin's requests wait for it, other requests go on; later requests are judged on the
  // certificate read then, so a changed answer counts from the next request on); again when
  // the engine's own connection turns out to have another certificate (compared by its bytes
  // after the first response and then at most once a second: the response that showed it has
  // arrived already, the refusal holds for the later requests). true accepts it,
  // false blocks every request to the origin while it keeps this certificate (they fail with
  // ERR_BLOCKED_BY_CLIENT). Called for certificates whose chain the engine may still refuse:
  // chain errors go to OnCertificateError as well. A certificate the handshake cannot read (the
  // server refuses or ignores it) is presented as one without any names, each time the handshake
  // fails: true lets the waiting requests connect on their own, false blocks them.
  virtual bool OnVerifyCertificate(CefRefPtr<CefBrowser> /*browser*/,
                                   CefRefPtr<CefSSLInfo> /*ssl_info*/) {
    return true;
  }
  // TID_UI. The engine refused the certificate of request_url (cert_error says why). False
  // cancels the request at once; true keeps it waiting for callback->Continue(allow). ssl_info
  // is null when the layer could not read the certificate.
  virtual bool OnCertificateError(CefRefPtr<CefBrowser> /*browser*/, cef_errorcode_t /*cert_error*/,
                                  const CefString& /*request_url*/,
                                  CefRefPtr<CefSSLInfo> /*ssl_info*/,
                                  CefRefPtr<CefRequestCallback> /*callback*/) {
    return false;
  }
};
