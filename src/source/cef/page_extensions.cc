/*
 * Keeps the two page scripts as text, registers them as engine extensions, and switches them on in
 * a frame by running a short snippet. Registering only defines functions on the page-global
 * object; a page looks different once ActivateCustomScrollbars or ActivateDisableTextSelect has
 * run its snippet there. So RegisterPageExtensions has to come first, before the page context is
 * made. Each script tries again through requestAnimationFrame while the document head is not
 * ready, so a snippet may run early in a page load.
 */
#include "src/source/cef/page_extensions.h"

namespace kova::scene {
namespace {

// Made before main runs and held until the process exits.
const CefRefPtr<javascript::EmptyV8Handler> g_emptyHandler(new javascript::EmptyV8Handler());

// Each rule is inserted at position 0, so the sheet ends up in the reverse order.
constexpr char kCustomScrollbarsCode[] = R"JS(var __scInternalExt = __scInternalExt || {};
(function () {
  function orDefault(value, fallback) {
    return (value === undefined || value === null || value === '') ? fallback : value;
  }
  __scInternalExt.CustomScrollbar = function (activeCssColor, inactiveCssColor, widthCss,
                                              paddingCss) {
    var active = orDefault(activeCssColor, 'rgba(89,115,143,1.0)');
    var inactive = orDefault(inactiveCssColor, 'rgba(51,74,99,1.0)');
    var width = orDefault(widthCss, '7px');
    var padding = orDefault(paddingCss, '4px');
    var self = this;
    var done = false;
    var style = null;
    this.activate = function () {
      if (done) return true;
      try {
        if (!style) {
          style = document.createElement('style');
          style.appendChild(document.createTextNode(''));
        }
        if (!style || typeof document === 'undefined' || !document || !document.head) {
          throw new Error('not ready');
        }
        document.head.appendChild(style);
        var sheet = style.sheet;
        var rules = [
          'html { overflow: auto; }',
          'body { position: absolute; top: 0px; left: ' + padding + '; bottom: 0px; right: ' +
              padding + '; padding: 0px; overflow-y: scroll; overflow-x: hidden; }',
          '::-webkit-scrollbar { width: ' + width + '; }',
          '::-webkit-scrollbar-track { -webkit-box-shadow: inset 0 0 6px rgba(0,0,0,0.0); ' +
              '-webkit-border-radius: 10px; border-radius: 10px; margin: ' + padding + ' 0px; }',
          '::-webkit-scrollbar-thumb { -webkit-border-radius: 10px; border-radius: 10px; ' +
              'background: ' + inactive + '; -webkit-box-shadow: inset 0 0 6px rgba(0,0,0,0.0); }',
          '::-webkit-scrollbar-thumb:hover { -webkit-border-radius: 10px; border-radius: 10px; ' +
              'background: ' + active + '; -webkit-box-shadow: inset 0 0 6px rgba(0,0,0,0.0); }',
          '::-webkit-scrollbar-thumb:window-inactive { background: ' + inactive + '; }'
        ];
        for (var i = 0; i < rules.length; ++i) sheet.insertRule(rules[i], 0);
        done = true;
        return true;
      } catch (e) {
        window.requestAnimationFrame(function () { self.activate(); });
        return false;
      }
    };
  };
})();
)JS";

// The style element is kept between attempts, so a retry appends the same element and does not
// create another. The flag done is set after the rule is in, which ends the retries. The first
// call returns true if the rule went in at once and false if a retry was scheduled. Both variables
// belong to one call of DisableTextSelect, so a second call in the same page adds a second style
// element.
constexpr char kDisableSelectCode[] = R"JS(var __scInternalExt = __scInternalExt || {};
(function () {
  __scInternalExt.DisableTextSelect = function () {
    var done = false;
    var style = null;
    function step() {
      if (done) return true;
      try {
        if (!style) {
          style = document.createElement('style');
          if (style) style.appendChild(document.createTextNode(''));
        }
        if (!style) {
          console.log('style not inserted yet');
        } else if (typeof document === 'undefined' || !document) {
          console.log('document not ready');
        } else if (!document.head) {
          console.log('head not ready');
        } else {
          document.head.appendChild(style);
          style.sheet.insertRule('* { -webkit-user-select: none; }', 0);
          done = true;
          console.log('unselectable');
          return true;
        }
      } catch (e) {
        console.log(String(e));
      }
      window.requestAnimationFrame(step);
      return false;
    }
    return step();
  };
})();
)JS";

// The constructor gets no arguments, so orDefault picks every fallback: 7px wide bars, 4px padding
// and the two built-in colours.
constexpr char kCustomScrollbarsSnippet[] =
    "if (__scInternalExt && __scInternalExt.CustomScrollbar) {  new "
    "__scInternalExt.CustomScrollbar().activate();}";
// Called without "new", unlike the scroll bars: DisableTextSelect keeps its state in a closure and
// needs no object.
constexpr char kDisableSelectSnippet[] =
    "if (__scInternalExt && __scInternalExt.DisableTextSelect) {  "
    "__scInternalExt.DisableTextSelect();}";

// A null frame is skipped silently, so both activation functions accept one. Nothing from the
// script comes back to the caller.
void RunSnippet(CefRefPtr<CefFrame> frame, const char* code) {
  if (!frame) return;
  frame->ExecuteJavaScript(CefString(code), frame->GetURL(), 0);
}

}  // namespace

// Both accessors return pointers to constants that last as long as the process; callers must not
// free them.
const char* CustomScrollbarsCode() { return kCustomScrollbarsCode; }
const char* DisableSelectCode() { return kDisableSelectCode; }

void RegisterPageExtensions() {
  // Either extension may come first: each script reuses __scInternalExt if it exists and creates
  // it otherwise, so neither wipes out the other's function.
  CefRegisterExtension(CefString(kDisableSelectExtension), CefString(kDisableSelectCode),
                       g_emptyHandler);
  CefRegisterExtension(CefString(kCustomScrollbarsExtension), CefString(kCustomScrollbarsCode),
                       g_emptyHandler);
}

void ActivateCustomScrollbars(CefRefPtr<CefFrame> frame) {
  RunSnippet(frame, kCustomScrollbarsSnippet);
}

void ActivateDisableTextSelect(CefRefPtr<CefFrame> frame) {
  RunSnippet(frame, kDisableSelectSnippet);
}

namespace javascript {

bool EmptyV8Handler::Execute(const CefString&, CefRefPtr<CefV8Value>, const CefV8ValueList&,
                             CefRefPtr<CefV8Value>&, CefString&) {
  // The return value and the exception text are left untouched.
  return false;
}

}  // namespace javascript
}  // namespace kova::scene
