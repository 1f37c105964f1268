#pragma once

// The four built-in pages of the host's purchase flow (loading, navbar, error, inventory
// loading), served from memory for their URLs, and the resource handler that serves one page.
//
// Page contract: the host publishes the purchase request as JSON text in the page data
// scene.purchaseRequest ({"locale", "productId", "gameServiceRegionId"}); the navbar page
// defines the global functions writeUrl(address), writeCertHolder(text) and contentSize(width,
// height); the error page reports "ProductId=..|GameAccountId=..|ErrorCodes=.." through the
// host function scene.notifyPurchaseError. Scripts are loaded only over https from the build's
// page host.

#include <string>

#include "engine/cef_request.h"
#include "engine/cef_stream.h"

namespace kova::scene {

// The built-in pages' addresses: https, the build's page host, and a fixed path per role.
std::string BuiltInPageUrl(const char* path);
inline constexpr char kLoadingPagePath[] = "/shop/simplecheckout/loading";
inline constexpr char kNavbarPagePath[] = "/shop/simplecheckout/navbar";
inline constexpr char kErrorPagePath[] = "/shop/simplecheckout/error";
inline constexpr char kInventoryLoadingPagePath[] = "/shop/harroweninventory/loading/";

const std::string& LoadingPageText();
const std::string& NavbarPageText();
const std::string& ErrorPageText();
const std::string& InventoryLoadingPageText();

// The shop service's script library and inventory address the pages use (build settings).
const std::string& ShopLibraryUrl();
const std::string& InventoryServiceUrl();

// Serves one in-memory page: 200 "OK" text/html, no length, no headers. TID_IO; one instance
// per request.
class StringStreamResourceHandler : public CefResourceHandler {
 public:
  explicit StringStreamResourceHandler(const std::string& text);

  bool ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) override;
  void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength,
                          CefString& redirectUrl) override;
  // Copies as much of the rest of the page as fits; false (0 bytes) at the end of the page.
  bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead,
                    CefRefPtr<CefCallback> callback) override;
  void Cancel() override {}

 private:
  CefRefPtr<CefStreamReader> stream_;

  IMPLEMENT_REFCOUNTING(StringStreamResourceHandler);
};

}  // namespace kova::scene
