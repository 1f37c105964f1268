#include "src/source/cef/built_in_pages.h"

#include <gtest/gtest.h>

#include <string>

#include "src/source/cef/client_handler_impl.h"

namespace kova::scene {
namespace {

// Counts instead of acting, so a test can tell that the handler continued exactly once.
class CountingCallback : public CefCallback {
 public:
  void Continue() override { ++continued; }
  void Cancel() override { ++cancelled; }
  int continued = 0;
  int cancelled = 0;
  IMPLEMENT_REFCOUNTING(CountingCallback);
};

// Only the URL varies; the setters do nothing and the other getters give fixed values, so a lookup
// result can depend on nothing but the URL.
class UrlRequest : public CefRequest {
 public:
  explicit UrlRequest(std::string url) : url_(std::move(url)) {}
  bool IsReadOnly() override { return true; }
  CefString GetURL() override { return CefString(url_); }
  void SetURL(const CefString&) override {}
  CefString GetMethod() override { return CefString("GET"); }
  void SetMethod(const CefString&) override {}
  void GetHeaderMap(HeaderMap&) override {}
  void SetHeaderMap(const HeaderMap&) override {}
  std::string GetPostData() override { return {}; }
  cef_resource_type_t GetResourceType() override { return RT_MAIN_FRAME; }
  uint64_t GetIdentifier() override { return 1; }

 private:
  std::string url_;
  IMPLEMENT_REFCOUNTING(UrlRequest);
};

// Reads a handler to its end with reads of `chunk` bytes; counts the reads that delivered data.
std::string ReadAll(CefRefPtr<CefResourceHandler> handler, int chunk, int* reads) {
  std::string body;
  std::string buffer(static_cast<size_t>(chunk), '\0');
  *reads = 0;
  // The bound keeps a handler that never reports its end from hanging the test. It must stay above
  // the page size, since a chunk of 1 needs one read per byte.
  for (int guard = 0; guard < 1000000; ++guard) {
    // Starts at -1 so that the check for 0 at the end proves the handler wrote the count itself.
    int got = -1;
    const bool more = handler->ReadResponse(buffer.data(), chunk, got, nullptr);
    if (!more) {
      EXPECT_EQ(got, 0);
      break;
    }
    EXPECT_GT(got, 0);
    EXPECT_LE(got, chunk);
    body.append(buffer.data(), static_cast<size_t>(got));
    ++*reads;
  }
  return body;
}

TEST(StringStreamResourceHandlerTest, ServesThePageByteForByteOverManyReads) {
  const std::string& page = LoadingPageText();
  // From one byte per read up to a buffer larger than the page, which is then delivered in a
  // single read.
  for (int chunk : {1, 7, 4096, 1 << 20}) {
    // A new handler for each size, because reading uses up its stream.
    CefRefPtr<StringStreamResourceHandler> handler = new StringStreamResourceHandler(page);
    CefRefPtr<CountingCallback> callback = new CountingCallback();
    EXPECT_TRUE(handler->ProcessRequest(nullptr, callback));
    EXPECT_EQ(callback->continued, 1);
    CefRefPtr<CefResponse> response = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    EXPECT_EQ(response->GetStatus(), 200);
    EXPECT_EQ(response->GetStatusText().ToString(), "OK");
    EXPECT_EQ(response->GetMimeType().ToString(), "text/html");
    EXPECT_EQ(length, -1);
    EXPECT_TRUE(redirect.empty());
    int reads = 0;
    EXPECT_EQ(ReadAll(handler, chunk, &reads), page) << chunk;
    // The page size divided by the chunk, rounded up: 10 bytes in chunks of 7 give (10 + 6) / 7 =
    // 2 reads. This fails if the handler returns short reads before the last one.
    EXPECT_EQ(reads, static_cast<int>((page.size() + chunk - 1) / chunk)) << chunk;
  }
}

TEST(BuiltInPagesTest, ServedForTheirNormalisedUrlsOnly) {
  CefRefPtr<ClientHandlerImpl> client = ClientHandlerImpl::Create({0, 0, 10, 10}, {});
  // Cuts the scheme off the built-in address, so the hand-written URLs below follow the configured
  // host.
  const std::string host = BuiltInPageUrl("").substr(std::string("https://").size());
  const struct {
    std::string url;
    const std::string* page;  // null: not served
  } cases[] = {
      {BuiltInPageUrl(kLoadingPagePath), &LoadingPageText()},
      {BuiltInPageUrl(kNavbarPagePath), &NavbarPageText()},
      {BuiltInPageUrl(kErrorPagePath) + "?error=timeout", &ErrorPageText()},
      {BuiltInPageUrl(kInventoryLoadingPagePath) + "?locale=en", &InventoryLoadingPageText()},
      {BuiltInPageUrl(kLoadingPagePath) + "#top", &LoadingPageText()},
      // The port is not part of the comparison.
      {"https://" + host + ":8443/shop/simplecheckout/loading", &LoadingPageText()},
      // The final "/" of the inventory page counts; scheme and host count.
      {"https://" + host + "/shop/harroweninventory/loading", nullptr},
      {"http://" + host + "/shop/simplecheckout/loading", nullptr},
      {"https://other.example.com/shop/simplecheckout/loading", nullptr},
      {"https://" + host + "/shop/simplecheckout/loading/", nullptr},
      {"", nullptr},
      {"::not a url", nullptr},
  };
  for (const auto& c : cases) {
    CefRefPtr<CefResourceHandler> handler =
        client->GetResourceHandler(nullptr, nullptr, new UrlRequest(c.url));
    // Compares presence in both directions and stops on a mismatch, so a null handler past this
    // point is an expected one.
    ASSERT_EQ(handler != nullptr, c.page != nullptr) << c.url;
    if (!handler) continue;
    int reads = 0;
    EXPECT_EQ(ReadAll(handler, 4096, &reads), *c.page) << c.url;
  }
}

}  // namespace
}  // namespace kova::scene
