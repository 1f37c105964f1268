/*
 * Builds the HTML of four purchase-flow pages and streams a page's text to the engine. Each page
 * function hands its own script and body to one assembler, which puts the shared head, the address
 * variables and the common script helpers in front. The finished texts are kept in function-local
 * statics, so each is built once, on first use. Whatever varies per visit (locale, purchase
 * request, query) is therefore read by the page's script in the browser. The pages pass control by
 * navigation: two of them send failures to the error page as a reason code in the query, and that
 * page reports the code to the host.
 */
#include "src/source/cef/built_in_pages.h"

#include <algorithm>

#include "src/source/cef/build_settings.h"

namespace kova::scene {
namespace {

// The shared head of every page: XHTML, a small style sheet, no outside fonts.
constexpr char kHead[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE html>
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
<meta charset="UTF-8" />
<style>
body { margin: 0; font-family: sans-serif; background: #002650; color: #e8eef5; }
.message { position: absolute; top: 40%; width: 100%; text-align: center; font-size: 18px; }
a { color: #9cc4ef; }
</style>
)";

// Messages by language; the purchase request's (or query's) locale picks one, English else.
constexpr char kMessages[] = R"(<script>
var kMessages = {
  en: { loading: 'Loading the shop\u2026', error: 'The shop is not available right now.',
        back: 'Back to the shop' },
  de: { loading: 'Der Shop wird geladen\u2026', error: 'Der Shop ist gerade nicht erreichbar.',
        back: 'Zur\u00fcck zum Shop' },
  fr: { loading: 'Chargement de la boutique\u2026',
        error: 'La boutique n\u2019est pas disponible pour le moment.',
        back: 'Retour \u00e0 la boutique' }
};
function messagesFor(locale) {
  var language = String(locale || 'en').slice(0, 2).toLowerCase();
  return kMessages[language] || kMessages.en;
}
function purchaseRequest() {
  if (typeof scene === 'undefined' || !scene || typeof scene.purchaseRequest !== 'string') {
    return null;
  }
  try { return JSON.parse(scene.purchaseRequest); } catch (e) { return null; }
}
function isHttps(url) { return typeof url === 'string' && /^https:\/\//.test(url); }
function queryParameter(name) {
  var query = location.search.replace(/^\?/, '').split('&');
  for (var i = 0; i < query.length; ++i) {
    var eq = query[i].indexOf('=');
    if (eq > 0 && query[i].slice(0, eq) === name) return query[i].slice(eq + 1);
  }
  return null;
}
function decoded(text) {
  try { return decodeURIComponent(String(text).replace(/\+/g, ' ')); } catch (e) { return ''; }
}
function showMessage(text) { document.getElementById('message').textContent = text; }
function loadShopLibrary(onLoad, onError) {
  var script = document.createElement('script');
  script.src = SHOP_LIBRARY_URL;
  script.onload = onLoad;
  script.onerror = onError;
  (document.head || document.documentElement).appendChild(script);
}
</script>
)";

// Nothing is escaped here, so the text must hold no single quote, backslash or line break; one of
// these would end or change the script string.
std::string Quoted(const std::string& text) {
  // Build settings only (no outside input): a host name and fixed paths.
  return "'" + text + "'";
}

// Declares the script globals that the shared helpers and page scripts read: loadShopLibrary needs
// the library address, fail the error page's, and the inventory page the service's.
std::string Settings() {
  return "<script>var SHOP_LIBRARY_URL = " + Quoted(ShopLibraryUrl()) +
         ";\nvar ERROR_PAGE_URL = " + Quoted(BuiltInPageUrl(kErrorPagePath)) +
         ";\nvar INVENTORY_SERVICE_URL = " + Quoted(InventoryServiceUrl()) + ";</script>\n";
}

// The order matters: the page script may call loadShopLibrary while the head is still being
// parsed, so the settings and helpers must come before it. The body comes last, so scripts that
// touch its elements wait for the load event. Title, script and body are inserted as they are and
// must be valid markup or script already.
std::string Page(const std::string& title, const std::string& script, const std::string& body) {
  return std::string(kHead) + "<title>" + title + "</title>\n" + Settings() + kMessages +
         "<script>\n" + script + "</script>\n</head>\n<body>\n" + body + "\n</body>\n</html>\n";
}

// Shared by the pages that can fail. The reason arrives at the error page as its "error" query
// parameter, so fail('timeout') ends up as ErrorCodes=timeout in the host report.
constexpr char kFailTo[] = R"(
function fail(reason) {
  location.href = ERROR_PAGE_URL + '?error=' + encodeURIComponent(reason);
}
)";

// The library's ready callback, a load failure and a 30000 ms timer compete to decide where the
// page goes. Once ready has been handled, the finished flag makes a repeated ready call do
// nothing, and the timer is cleared so that it cannot replace the checkout with an error. A
// checkout address that is not https ends in fail('checkout').
std::string MakeLoadingPage() {
  return Page("Loading", std::string(kFailTo) + R"(
var finished = false;
var timer = setTimeout(function () { if (!finished) fail('timeout'); }, 30000);
loadShopLibrary(function () {
  if (!window.ShopLibrary || typeof window.ShopLibrary.ready !== 'function') {
    finished = true; clearTimeout(timer); fail('library'); return;
  }
  window.ShopLibrary.ready(function (info) {
    if (finished) return;
    finished = true; clearTimeout(timer);
    if (info && isHttps(info.checkoutUrl)) location.href = info.checkoutUrl;
    else fail('checkout');
  });
}, function () { if (!finished) { finished = true; clearTimeout(timer); fail('library'); } });
window.addEventListener('load', function () {
  var request = purchaseRequest();
  showMessage(messagesFor(request && request.locale).loading);
});
)",
              "<div class=\"message\" id=\"message\"></div>");
}

// The three global functions are defined before the library is requested, so they exist even if it
// never loads. writeUrl only stores the latest address; a 200 ms poll compares it once the library
// is there, so an address written earlier is not lost. The location test keeps the page from
// reloading itself when it already is at navbarUrl.
std::string MakeNavbarPage() {
  return Page("Navigation", R"(
var currentAddress = '';
function writeUrl(address) { currentAddress = String(address); }
function writeCertHolder(text) { }
function contentSize(width, height) { }
loadShopLibrary(function () {
  var library = window.ShopLibrary;
  if (!library || typeof library.isShopAddress !== 'function') return;
  setInterval(function () {
    if (currentAddress && library.isShopAddress(currentAddress) &&
        isHttps(library.navbarUrl) && location.href !== library.navbarUrl) {
      location.href = library.navbarUrl;
    }
  }, 200);
}, function () { });
)",
              "<div id=\"message\"></div>");
}

// Without a published request the page still shows the English text and the link, but reports
// nothing. The code is decoded and then encoded again, so a raw "a|b" and an encoded "a%7Cb" both
// give "a%7Cb", and the bar cannot pass for a field separator.
std::string MakeErrorPage() {
  return Page("Error", R"(
// The query is outside input: it is escaped so that it cannot add fields to the report.
function errorCodes() {
  var raw = queryParameter('error');
  return raw === null ? '' : encodeURIComponent(decoded(raw));
}
window.addEventListener('load', function () {
  var request = purchaseRequest();
  var messages = messagesFor(request && request.locale);
  showMessage(messages.error);
  var back = document.getElementById('back');
  back.textContent = messages.back;
  back.setAttribute('href', 'https://)" KOVA_BUILT_IN_PAGE_HOST R"(/shop/');
  if (request && typeof scene.notifyPurchaseError === 'function') {
    scene.notifyPurchaseError('ProductId=' + request.productId +
                              '|GameAccountId=' + request.gameServiceRegionId +
                              '|ErrorCodes=' + errorCodes());
  }
});
)",
              "<div class=\"message\"><p id=\"message\"></p><a id=\"back\"></a></div>");
}

// Forwards exactly four parameters and drops others; a missing or empty one leads to
// fail('parameters'). Decoding before encoding avoids double escapes: "a%20b" goes on as "a%20b",
// not "a%2520b".
std::string MakeInventoryLoadingPage() {
  return Page("Loading", std::string(kFailTo) + R"(
window.addEventListener('load', function () {
  var locale = decoded(queryParameter('locale') || 'en');
  showMessage(messagesFor(locale).loading);
  var names = ['locale', 'token', 'titleId', 'targetRegion'];
  var parts = [];
  for (var i = 0; i < names.length; ++i) {
    var value = queryParameter(names[i]);
    if (value === null || value === '') { fail('parameters'); return; }
    parts.push(names[i] + '=' + encodeURIComponent(decoded(value)));
  }
  location.href = INVENTORY_SERVICE_URL + '?' + parts.join('&');
});
)",
              "<div class=\"message\" id=\"message\"></div>");
}

}  // namespace

// The path must begin with a slash, since none is added after the host.
std::string BuiltInPageUrl(const char* path) {
  return std::string("https://") + KOVA_BUILT_IN_PAGE_HOST + path;
}

const std::string& ShopLibraryUrl() {
  // The host is joined in by the compiler, so the build setting must be a string literal.
  static const std::string url = "https://" KOVA_BUILT_IN_PAGE_HOST "/shop/static/library.js";
  return url;
}

const std::string& InventoryServiceUrl() {
  static const std::string url = "https://" KOVA_BUILT_IN_PAGE_HOST "/shop/inventory";
  return url;
}

const std::string& LoadingPageText() {
  static const std::string text = MakeLoadingPage();
  return text;
}
const std::string& NavbarPageText() {
  static const std::string text = MakeNavbarPage();
  return text;
}
const std::string& ErrorPageText() {
  static const std::string text = MakeErrorPage();
  return text;
}
const std::string& InventoryLoadingPageText() {
  static const std::string text = MakeInventoryLoadingPage();
  return text;
}

StringStreamResourceHandler::StringStreamResourceHandler(const std::string& text)
    : stream_(CefStreamReader::CreateForData(text.data(), text.size())) {}

bool StringStreamResourceHandler::ProcessRequest(CefRefPtr<CefRequest>,
                                                 CefRefPtr<CefCallback> callback) {
  // The page is already in memory, so the headers can be announced at once, before returning true
  // to accept the request.
  callback->Continue();
  return true;
}

void StringStreamResourceHandler::GetResponseHeaders(CefRefPtr<CefResponse> response,
                                                     int64_t& responseLength, CefString&) {
  response->SetStatus(200);
  response->SetStatusText("OK");
  // As text/html the scripts are raw text; parsed as XHTML, their bare "<" and "&&" would be
  // malformed.
  response->SetMimeType("text/html");
  // -1 means unknown length: the engine keeps reading until ReadResponse answers false.
  responseLength = -1;
}

bool StringStreamResourceHandler::ReadResponse(void* dataOut, int bytesToRead, int& bytesRead,
                                               CefRefPtr<CefCallback>) {
  bytesRead = 0;
  // Also keeps a negative size from turning into a huge unsigned count in the cast below.
  if (!stream_ || bytesToRead <= 0) return false;
  // With an item size of 1 the returned item count is a byte count. A 5000-byte page read through
  // a 4096-byte buffer gives 4096, then 904, then 0, which ends the response.
  const size_t read = stream_->Read(dataOut, 1, static_cast<size_t>(bytesToRead));
  bytesRead = static_cast<int>(read);
  return read > 0;
}

}  // namespace kova::scene
