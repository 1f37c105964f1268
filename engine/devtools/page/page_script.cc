/*
 * Produces the JavaScript that runs in each page document and turns the JSON reports it sends back
 * into typed signals. PageScriptSource joins the two halves of the script around four constants,
 * once per process. In a document the script listens to events and stringifies small objects whose
 * "k" member names their kind; ParsePageSignal takes one such text, refuses what does not have the
 * expected form, and fills a PageSignal through the branch for that kind. The member names and
 * keywords in the script and in the parser form one protocol, so a change on one side needs the
 * same change on the other.
 */
#include "engine/devtools/page/page_script.h"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>


namespace kova::engine {
namespace {

// The page script. It runs before any page script of its document (main frame or iframe), so
// it takes every global it calls later at its start; all its work sits in try/catch so a
// hostile or broken page sees no exception from it.
constexpr char kScriptHead[] = R"JS((() => {
  'use strict';
  try {
)JS";
// This half reads BINDING, CONTROL_EVENT, CALL_BINDING and CALL_KEY, which it does not declare,
// and closes the function and the try block that the head opens, so it runs only between those
// pieces. A second run in the same window finds its own __kovaEngine property and returns before
// it wraps or listens to anything; defining that property is the last step. Numeric control
// details pack two values into one: 0.5 means unmuted at volume 0.5, while -1.25 is negative, so
// it means muted at -1 - (-1.25) = 0.25.
constexpr char kScriptTail[] = R"JS(    const GLOBAL = '__kovaEngine';
    const w = window;
    try {
      if (Object.prototype.hasOwnProperty.call(w, GLOBAL)) return;
    } catch (e) {
      return;
    }

    // Everything the script calls later is taken now, before any page script can replace it.
    // Functions are called through `apply` (never a method call on a function, never spread
    // or for...of, which a page can redirect through its prototypes), and every report is an
    // object without a prototype (no page toJSON reaches it).
    const apply = Reflect.apply;
    const setProto = Object.setPrototypeOf;
    const bare = (object) => setProto(object, null);
    const stringify = JSON.stringify;
    const computedStyle = w.getComputedStyle.bind(w);
    const defineProperty = Object.defineProperty;
    const getOwnDescriptor = Object.getOwnPropertyDescriptor;
    const doc = document;
    const defer = w.setTimeout.bind(w);
    const isTop = (() => { try { return w.top === w; } catch (e) { return false; } })();
    const Offscreen = w.OffscreenCanvas;
    // Every listener on the window and the document is kept here, to be added again when the
    // page opens its document anew (which takes every listener off both).
    const listen = EventTarget.prototype.addEventListener;
    const kept = [];
    const keep = (target, type, fn, options) => {
      kept[kept.length] = [target, type, fn, options];
      apply(listen, target, [type, fn, options]);
    };

    // A binding function, taken off the global; null when there is none.
    const takeBinding = (name) => {
      try {
        const fn = w[name];
        if (typeof fn !== 'function') return null;
        delete w[name];
        return fn;
      } catch (e) {
        return null;
      }
    };
    const binding = takeBinding(BINDING);
    // The page bridge's binding: off the global at once, handed once to the bridge's kit, which
    // names the key (a document without the bridge never has it in reach).
    let callBinding = takeBinding(CALL_BINDING);
    const takeCall = (key) => {
      if (key !== CALL_KEY || !callBinding) return undefined;
      const fn = callBinding;
      callBinding = null;
      return fn;
    };
    const send = (message) => {
      try {
        const fn = binding || w[BINDING];
        if (typeof fn === 'function') fn(stringify(message));
      } catch (e) {}
    };
    // Reports a kind only when its value differs from this document's last report.
    const last = Object.create(null);
    const report = (kind, message) => {
      let text;
      try { text = stringify(bare(message)); } catch (e) { return; }
      if (last[kind] === text) return;
      last[kind] = text;
      send(message);
    };
    const guard = (fn) => function (...args) {
      try { return apply(fn, this, args); } catch (e) { return undefined; }
    };

    // Select pickers in the page: the engine's own popup for them is never painted.
    const installSelectStyle = () => {
      const sheet = new CSSStyleSheet();
      for (const rule of ['select { appearance: base-select; }',
                          '::picker(select) { appearance: base-select; }']) {
        try { sheet.insertRule(rule, sheet.cssRules.length); } catch (e) {}
      }
      doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
    };
    try { installSelectStyle(); } catch (e) {}

    // ---- Cursor and link under the pointer ----
    // Input types that take typed text (an unknown type is a text field, as in the browser).
    const NOT_TEXT = new Set(['button', 'checkbox', 'color', 'date', 'datetime-local', 'file',
                              'hidden', 'image', 'month', 'radio', 'range', 'reset', 'submit',
                              'time', 'week']);
    const isTextField = (el) => {
      if (!el || !el.tagName) return false;
      const tag = el.tagName.toLowerCase();
      if (tag === 'textarea') return true;
      return tag === 'input' && !NOT_TEXT.has(String(el.type).toLowerCase());
    };
    const overText = (x, y, el) => {
      if (isTextField(el) || el.isContentEditable) return true;
      let node = null, offset = 0;
      if (doc.caretPositionFromPoint) {
        const pos = doc.caretPositionFromPoint(x, y);
        if (pos) { node = pos.offsetNode; offset = pos.offset; }
      } else if (doc.caretRangeFromPoint) {
        const range = doc.caretRangeFromPoint(x, y);
        if (range) { node = range.startContainer; offset = range.startOffset; }
      }
      if (!node || node.nodeType !== Node.TEXT_NODE || !node.data.trim()) return false;
      // The caret position is the nearest one; the point is over text only when a character
      // next to it has a box containing the point.
      const range = doc.createRange();
      for (let start = offset - 1; start <= offset; ++start) {
        if (start < 0 || start >= node.data.length) continue;
        range.setStart(node, start);
        range.setEnd(node, start + 1);
        const rects = range.getClientRects();
        for (let i = 0; i < rects.length; ++i) {
          const r = rects[i];
          if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return true;
        }
      }
      return false;
    };
    const cursorKeyword = (value) => {
      const parts = String(value || 'auto').split(',');
      return parts[parts.length - 1].trim().toLowerCase() || 'auto';
    };
    const linkUrl = (el) => {
      const link = el && el.closest ? el.closest('a[href], area[href]') : null;
      if (!link) return '';
      let url = link.href;
      if (typeof url !== 'string') {  // SVG links
        url = new URL(link.getAttribute('href'), doc.baseURI).href;
      }
      return url.length > 8192 ? url.slice(0, 8192) : url;
    };
    // Reports the cursor and link of el, the element at (x, y) in viewport coordinates.
    const look = (el, x, y) => {
      let cursor = cursorKeyword(computedStyle(el).cursor);
      if (cursor === 'auto') cursor = overText(x, y, el) ? 'text' : 'default';
      report('cursor', { k: 'cursor', v: cursor });
      report('link', { k: 'link', url: linkUrl(el) });
    };
    let pointer = null;  // the last pointer position in this document, or null
    const composedPath = Event.prototype.composedPath;
    const eventTarget = getOwnDescriptor(Event.prototype, 'target').get;
    const clientX = getOwnDescriptor(MouseEvent.prototype, 'clientX').get;
    const clientY = getOwnDescriptor(MouseEvent.prototype, 'clientY').get;
    const onPointer = guard((event) => {
      let el = apply(eventTarget, event, []);
      // Inside open shadow roots the composed path's first element is the real target.
      const path = apply(composedPath, event, []);
      if (path.length && path[0] && path[0].nodeType === Node.ELEMENT_NODE) el = path[0];
      if (!el || el.nodeType !== Node.ELEMENT_NODE) return;
      const x = apply(clientX, event, []), y = apply(clientY, event, []);
      pointer = { x, y };
      look(el, x, y);
    });
    keep(w, 'mousemove', onPointer, { capture: true, passive: true });
    keep(w, 'mouseover', onPointer, { capture: true, passive: true });

    // A page can change what is under a pointer that stays still (new elements, another
    // class or style). Every change of the document schedules one new look at the last pointer
    // position, at most every RECHECK_MS, so a page that changes nothing costs nothing.
    const RECHECK_MS = 100;
    const Observer = w.MutationObserver;
    const elementAt = doc.elementFromPoint.bind(doc);
    let recheckPending = false;
    const recheck = guard(() => {
      recheckPending = false;
      if (!pointer) return;
      let el = elementAt(pointer.x, pointer.y);
      for (let depth = 0; el && el.shadowRoot && depth < 32; ++depth) {
        const inner = el.shadowRoot.elementFromPoint(pointer.x, pointer.y);
        if (!inner || inner === el) break;
        el = inner;
      }
      // Over a frame the frame's own document reports.
      if (!el || /^(iframe|frame|object|embed)$/i.test(el.tagName)) return;
      look(el, pointer.x, pointer.y);
    });
    const scheduleRecheck = () => {
      if (recheckPending || !pointer) return;
      recheckPending = true;
      defer(recheck, RECHECK_MS);
    };
    if (Observer) {
      try {
        new Observer(scheduleRecheck).observe(doc, {
          subtree: true, childList: true, attributes: true, characterData: true,
        });
      } catch (e) {}
    }
    // Transitions, animations and scrolling change what is under the pointer without a
    // mutation.
    for (const type of ['transitionend', 'animationstart', 'animationiteration', 'animationend',
                        'scroll']) {
      keep(doc, type, scheduleRecheck, { capture: true, passive: true });
    }
    keep(doc, 'mouseleave', () => { pointer = null; }, { passive: true });

    // ---- Scroll offsets ----
    if (isTop) {
      const onScroll = guard(() => {
        report('scroll', { k: 'scroll', x: w.scrollX, y: w.scrollY });
      });
      keep(w, 'scroll', onScroll, { capture: true, passive: true });
      keep(w, 'load', onScroll, { passive: true });
    }

    // ---- Input method state and caret bounds ----
    const deepActive = () => {
      let el = doc.activeElement;
      while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
      return el;
    };
    const imeKind = (el) => {
      if (!el || el.disabled || el.readOnly) return 'none';
      if (el.tagName && el.tagName.toLowerCase() === 'input' &&
          (el.type || '').toLowerCase() === 'password') return 'password';
      if (isTextField(el)) return 'text';
      if (el.isContentEditable) return 'editable';
      return 'none';
    };
    // Offset of this document's viewport in the top-level viewport, or null when a frame on
    // the way up belongs to another origin.
    const frameOffset = () => {
      let x = 0, y = 0, win = w;
      try {
        while (win !== win.top) {
          const frame = win.frameElement;
          if (!frame) return null;
          const r = frame.getBoundingClientRect();
          const style = win.parent.getComputedStyle(frame);
          x += r.left + (parseFloat(style.borderLeftWidth) || 0) + (parseFloat(style.paddingLeft) || 0);
          y += r.top + (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.paddingTop) || 0);
          win = win.parent;
        }
      } catch (e) {
        return null;
      }
      return { x, y };
    };
    const round = Math.round;
    const box = (r, off) => bare([round(r.left + off.x), round(r.top + off.y),
                                  round(r.width), round(r.height)]);
    const pointRect = (node, offset) => {
      const range = doc.createRange();
      range.setStart(node, offset);
      range.collapse(true);
      let r = range.getClientRects()[0] || range.getBoundingClientRect();
      if ((!r || (!r.width && !r.height)) && node.nodeType === Node.ELEMENT_NODE) {
        r = node.getBoundingClientRect();
      }
      return r;
    };
    // Caret rectangle in a text field at a UTF-16 index of its value, from the field's
    // padding box and the measured width of the text before the index (no element is added to
    // the page, so its own observers see nothing). Lines wrapped by the field itself are not
    // followed: a textarea's caret row counts only hard line breaks.
    let measure = null;
    const fieldCaret = (el, index) => {
      const style = computedStyle(el);
      const r = el.getBoundingClientRect();
      const px = (v) => parseFloat(v) || 0;
      const fontSize = px(style.fontSize) || 16;
      const lineHeight = px(style.lineHeight) || Math.round(fontSize * 1.2);
      if (!measure && Offscreen) measure = new Offscreen(1, 1).getContext('2d');
      const before = String(el.value).slice(0, index);
      const lineStart = before.lastIndexOf('\n') + 1;
      let width = 0;
      if (measure) {
        measure.font = style.font || (style.fontSize + ' ' + style.fontFamily);
        try { measure.letterSpacing = style.letterSpacing === 'normal' ? '0px' : style.letterSpacing; } catch (e) {}
        width = measure.measureText(before.slice(lineStart)).width;
      }
      const left = r.left + px(style.borderLeftWidth) + px(style.paddingLeft);
      const x = Math.min(r.right, left + width - el.scrollLeft);
      let y;
      if (el.tagName.toLowerCase() === 'textarea') {
        let row = 0;
        for (let i = before.indexOf('\n'); i >= 0; i = before.indexOf('\n', i + 1)) ++row;
        y = r.top + px(style.borderTopWidth) + px(style.paddingTop) + row * lineHeight - el.scrollTop;
      } else {
        y = r.top + (r.height - Math.min(lineHeight, r.height)) / 2;
      }
      const h = Math.min(lineHeight, r.height);
      return { left: x, top: y, width: 1, height: h };
    };
    // A field's value is only read for kinds other than password.
    const selectionIndices = (el) => {
      const length = String(el.value).length;
      let start = el.selectionStart, end = el.selectionEnd;
      if (typeof start !== 'number' || typeof end !== 'number') start = end = length;
      return { start, end, backward: el.selectionDirection === 'backward' };
    };
    // Up to CONTEXT characters either side of the selection, and the selection itself up to
    // MAX_TEXT characters, so a long document never makes a report too big.
    const CONTEXT = 200, MAX_TEXT = 4000;
    const textAround = (whole, start, end) => {
      const from = Math.max(0, start - CONTEXT);
      const to = Math.min(whole.length, end + CONTEXT, from + MAX_TEXT);
      return { t: whole.slice(from, to), o: from, s: start, e: end };
    };
    const editableText = (root) => {
      const sel = w.getSelection();
      if (!sel || !sel.anchorNode || !root.contains(sel.anchorNode)) return null;
      const upTo = (node, offset) => {
        const range = doc.createRange();
        range.setStart(root, 0);
        range.setEnd(node, offset);
        return range.toString().length;
      };
      const a = upTo(sel.anchorNode, sel.anchorOffset), f = upTo(sel.focusNode, sel.focusOffset);
      const all = doc.createRange();
      all.selectNodeContents(root);
      return textAround(all.toString(), Math.min(a, f), Math.max(a, f));
    };
    const onFocusOrSelection = guard(() => {
      const el = deepActive();
      const kind = imeKind(el);
      report('ime', { k: 'ime', v: kind });
      if (kind === 'none') return;
      let root = el;
      if (!isTextField(el)) {
        while (root.parentElement && root.parentElement.isContentEditable) root = root.parentElement;
      }
      if (kind !== 'password') {
        const around = isTextField(el)
            ? (() => { const i = selectionIndices(el); return textAround(String(el.value), Math.min(i.start, i.end), Math.max(i.start, i.end)); })()
            : editableText(root);
        if (around) report('text', { k: 'text', t: around.t, o: around.o, s: around.s, e: around.e });
      }
      const off = frameOffset();
      if (!off) return;
      let anchor, focus;
      if (isTextField(el)) {
        const i = selectionIndices(el);
        const first = box(fieldCaret(el, i.start), off), second = box(fieldCaret(el, i.end), off);
        anchor = i.backward ? second : first;
        focus = i.backward ? first : second;
      } else {
        const sel = w.getSelection();
        if (!sel || !sel.anchorNode) return;
        anchor = box(pointRect(sel.anchorNode, sel.anchorOffset), off);
        focus = box(pointRect(sel.focusNode, sel.focusOffset), off);
      }
      report('caret', { k: 'caret', a: anchor, f: focus });
    });
    for (const type of ['focusin', 'focusout', 'selectionchange', 'select', 'input', 'keyup', 'mouseup']) {
      keep(doc, type, () => defer(onFocusOrSelection, 0), { capture: true, passive: true });
    }

    // ---- Audio: host mute and volume, audible state ----
    // The host's state arrives only as an event of a secret type that the engine dispatches
    // from a world of its own: the page can neither send it nor call what applies it.
    let hostMuted = false, hostVolume = 1;
    const min = Math.min, max = Math.max, isFinite_ = Number.isFinite;
    const weakGet = WeakMap.prototype.get, weakSet = WeakMap.prototype.set;
    const deref = WeakRef.prototype.deref;
    // What a media element's listeners follow.
    const mediaTypes = ['play', 'playing', 'pause', 'ended', 'emptied', 'volumechange'];
    // Per media element: the page's own muted and volume, and what we last set.
    const media = new WeakMap();
    const mediaRefs = [];  // WeakRef of every element seen
    const contextRefs = [];  // WeakRef of every AudioContext given a gain
    const gains = new WeakMap();  // AudioContext -> GainNode in front of its destination
    // Live entries of a list of WeakRefs; the dead ones are dropped.
    const live = (refs) => {
      const out = [];
      let kept = 0;
      for (let i = 0; i < refs.length; ++i) {
        const value = apply(deref, refs[i], []);
        if (!value) continue;
        refs[kept++] = refs[i];
        out[out.length] = value;
      }
      refs.length = kept;
      return out;
    };

    const mediaProto = HTMLMediaElement.prototype;
    const mutedDesc = getOwnDescriptor(mediaProto, 'muted');
    const volumeDesc = getOwnDescriptor(mediaProto, 'volume');
    const pausedGet = getOwnDescriptor(mediaProto, 'paused').get;
    const endedGet = getOwnDescriptor(mediaProto, 'ended').get;
    const isMedia = (el) => {
      try { apply(pausedGet, el, []); return true; } catch (e) { return false; }
    };
    const getMuted = (el) => apply(mutedDesc.get, el, []);
    const getVolume = (el) => apply(volumeDesc.get, el, []);

    const applyToElement = (el) => {
      let state = apply(weakGet, media, [el]);
      if (!state) {
        state = { muted: getMuted(el), volume: getVolume(el), set: null, onChange: null };
        apply(weakSet, media, [el, state]);
        mediaRefs[mediaRefs.length] = new WeakRef(el);
        const onChange = guard(() => { watchElement(el); updateAudible(); });
        state.onChange = onChange;
        for (let i = 0; i < mediaTypes.length; ++i) apply(listen, el, [mediaTypes[i], onChange, { passive: true }]);
      }
      const muted = state.muted || hostMuted;
      const volume = min(1, max(0, state.volume * hostVolume));
      state.set = { muted, volume };
      if (getMuted(el) !== muted) apply(mutedDesc.set, el, [muted]);
      if (getVolume(el) !== volume) apply(volumeDesc.set, el, [volume]);
    };
    // A change of muted or volume that we did not make is the page's own: remember it.
    const watchElement = (el) => {
      const state = apply(weakGet, media, [el]);
      if (!state) return applyToElement(el);
      const muted = getMuted(el), volume = getVolume(el);
      if (!state.set || muted !== state.set.muted) state.muted = muted;
      if (!state.set || volume !== state.set.volume) state.volume = volume;
      applyToElement(el);
    };
    const watch = (el) => { try { if (isMedia(el)) watchElement(el); } catch (e) {} };
    // An element can play without ever being in the document (and so without its events
    // reaching the document): it is watched from its creation by the audio constructor, and
    // whenever it is told to play or given something to play.
    const wrapMethod = (proto, name, after) => {
      const real = proto[name];
      if (typeof real !== 'function') return;
      defineProperty(proto, name, {
        configurable: true, writable: true, enumerable: false,
        value: { [name](...args) {
          if (!after) watch(this);
          const result = apply(real, this, args);
          if (after && after(args)) watch(this);
          return result;
        } }[name],
      });
    };
    const wrapSetter = (proto, name) => {
      const desc = getOwnDescriptor(proto, name);
      if (!desc || !desc.set) return;
      defineProperty(proto, name, {
        configurable: true, enumerable: desc.enumerable, get: desc.get,
        set: { [name](value) { apply(desc.set, this, [value]); watch(this); } }[name],
      });
    };
    wrapMethod(mediaProto, 'play', null);
    wrapMethod(mediaProto, 'load', null);
    for (const name of ['src', 'srcObject', 'autoplay']) wrapSetter(mediaProto, name);
    // Attributes that make an element play: only those cost a look at the element. HTML
    // attribute names are matched in any case (the element lowercases them itself).
    const lower = String.prototype.toLowerCase;
    const playing = (name) => {
      if (typeof name !== 'string' || (name.length !== 3 && name.length !== 8)) return false;
      const text = apply(lower, name, []);
      return text === 'src' || text === 'autoplay';
    };
    wrapMethod(Element.prototype, 'setAttribute', (args) => playing(args[0]));
    wrapMethod(Element.prototype, 'toggleAttribute', (args) => playing(args[0]));
    wrapMethod(Element.prototype, 'setAttributeNS', (args) => playing(args[1]));
    wrapMethod(Element.prototype, 'setAttributeNode', () => true);
    if (typeof w.Audio === 'function') {
      const RealAudio = w.Audio;
      const construct = Reflect.construct;
      defineProperty(w, 'Audio', {
        configurable: true, writable: true, enumerable: false,
        value: new Proxy(RealAudio, {
          construct(target, args, newTarget) {
            const el = construct(target, args, newTarget);
            watch(el);
            return el;
          },
        }),
      });
    }
    // Elements the parser or a clone makes never pass through the calls above: whatever makes
    // a tree of nodes outside the document (markup parsed into a detached element, a fragment or
    // another document, clones, imports, a template's content) has the media elements in its
    // result watched at once, before any of them can load; they then stay watched wherever they
    // are moved. Elements the document's own parser makes are watched once they are in the
    // document (the observer below), before they can be taken out of it.
    const nodeType = getOwnDescriptor(Node.prototype, 'nodeType').get;
    const localName = getOwnDescriptor(Element.prototype, 'localName').get;
    const queryIn = [null, Element.prototype.querySelectorAll];
    queryIn[9] = Document.prototype.querySelectorAll;
    queryIn[11] = DocumentFragment.prototype.querySelectorAll;
    const watchTree = (node) => {
      try {
        if (!node || (typeof node !== 'object' && typeof node !== 'function')) return;
        const type = apply(nodeType, node, []);
        const query = queryIn[type];
        if (!query) return;
        if (type === 1) {
          const name = apply(localName, node, []);
          if (name === 'audio' || name === 'video') watch(node);
        }
        const list = apply(query, node, ['audio, video']);
        const count = apply(listLength, list, []);
        for (let i = 0; i < count; ++i) watch(list[i]);
      } catch (e) {}
    };
    // A call or setter whose result, or whose receiver once it has run, holds new nodes.
    const watchResult = (proto, name) => {
      const real = proto && proto[name];
      if (typeof real !== 'function') return;
      defineProperty(proto, name, {
        configurable: true, writable: true, enumerable: false,
        value: { [name](...args) {
          const result = apply(real, this, args);
          watchTree(result);
          return result;
        } }[name],
      });
    };
    const watchReceiver = (proto, name, parent) => {
      const real = proto && proto[name];
      if (typeof real !== 'function') return;
      defineProperty(proto, name, {
        configurable: true, writable: true, enumerable: false,
        value: { [name](...args) {
          const target = parent ? apply(parentGet, this, []) : this;
          const result = apply(real, this, args);
          watchTree(target || this);
          return result;
        } }[name],
      });
    };
    const watchSetter = (proto, name, parent) => {
      const desc = proto && getOwnDescriptor(proto, name);
      if (!desc || !desc.set) return;
      defineProperty(proto, name, {
        configurable: true, enumerable: desc.enumerable, get: desc.get,
        set: { [name](value) {
          const target = parent ? apply(parentGet, this, []) : this;
          apply(desc.set, this, [value]);
          watchTree(target || this);
        } }[name],
      });
    };
    const watchGetter = (proto, name) => {
      const desc = proto && getOwnDescriptor(proto, name);
      if (!desc || !desc.get) return;
      defineProperty(proto, name, {
        configurable: true, enumerable: desc.enumerable, set: desc.set,
        get: { [name]() {
          const result = apply(desc.get, this, []);
          watchTree(result);
          return result;
        } }[name],
      });
    };
    const parentGet = getOwnDescriptor(Node.prototype, 'parentNode').get;
    const listLength = getOwnDescriptor(NodeList.prototype, 'length').get;
    for (const proto of [Element.prototype, w.ShadowRoot && ShadowRoot.prototype]) {
      watchSetter(proto, 'innerHTML', false);
      watchReceiver(proto, 'setHTMLUnsafe', false);
      watchReceiver(proto, 'setHTML', false);
    }
    watchSetter(Element.prototype, 'outerHTML', true);
    watchReceiver(Element.prototype, 'insertAdjacentHTML', true);
    // A new element has no children: its name is enough.
    const watchCreated = (name) => {
      const real = Document.prototype[name];
      if (typeof real !== 'function') return;
      defineProperty(Document.prototype, name, {
        configurable: true, writable: true, enumerable: false,
        value: { [name](...args) {
          const el = apply(real, this, args);
          try {
            const tag = apply(localName, el, []);
            if (tag === 'audio' || tag === 'video') watch(el);
          } catch (e) {}
          return el;
        } }[name],
      });
    };
    watchCreated('createElement');
    watchCreated('createElementNS');
    watchResult(Node.prototype, 'cloneNode');
    watchResult(Document.prototype, 'importNode');
    watchResult(Document.prototype, 'adoptNode');
    watchResult(w.Range && Range.prototype, 'createContextualFragment');
    watchResult(w.Range && Range.prototype, 'cloneContents');
    watchResult(w.Range && Range.prototype, 'extractContents');
    watchResult(w.DOMParser && DOMParser.prototype, 'parseFromString');
    watchResult(w.XSLTProcessor && XSLTProcessor.prototype, 'transformToFragment');
    watchResult(w.XSLTProcessor && XSLTProcessor.prototype, 'transformToDocument');
    watchResult(Document, 'parseHTMLUnsafe');
    watchResult(Document, 'parseHTML');
    watchGetter(w.HTMLTemplateElement && HTMLTemplateElement.prototype, 'content');
    watchGetter(w.XMLHttpRequest && XMLHttpRequest.prototype, 'responseXML');
    watchGetter(w.XMLHttpRequest && XMLHttpRequest.prototype, 'response');
    // The document's own media: every change of its tree looks at its media elements (a live
    // list, so the cost is the number of media elements, not of the nodes changed).
    const byTag = Document.prototype.getElementsByTagName;
    const collectionLength = getOwnDescriptor(HTMLCollection.prototype, 'length').get;
    const inDocument = [apply(byTag, doc, ['audio']), apply(byTag, doc, ['video'])];
    const watchDocument = guard(() => {
      for (let k = 0; k < 2; ++k) {
        const list = inDocument[k];
        const count = apply(collectionLength, list, []);
        for (let i = 0; i < count; ++i) {
          const el = list[i];
          if (!apply(weakGet, media, [el])) watch(el);
        }
      }
    });
    if (Observer) {
      try {
        new Observer(watchDocument).observe(doc, { subtree: true, childList: true });
      } catch (e) {}
    }
    keep(doc, 'play', guard((event) => {
      const target = apply(eventTarget, event, []);
      if (isMedia(target)) { watchElement(target); updateAudible(); }
    }), { capture: true, passive: true });

    const realDestination = getOwnDescriptor(BaseAudioContext.prototype, 'destination');
    const createGain = BaseAudioContext.prototype.createGain;
    const connect = AudioNode.prototype.connect;
    const gainParam = getOwnDescriptor(GainNode.prototype, 'gain').get;
    const paramValue = getOwnDescriptor(AudioParam.prototype, 'value').set;
    const offlineLength = w.OfflineAudioContext &&
        getOwnDescriptor(OfflineAudioContext.prototype, 'length');
    const isOffline = (ctx) => {
      if (!offlineLength) return false;
      try { apply(offlineLength.get, ctx, []); return true; } catch (e) { return false; }
    };
    const setGain = (gain) => {
      apply(paramValue, apply(gainParam, gain, []), [hostMuted ? 0 : hostVolume]);
    };
    const gainFor = (ctx) => {
      let gain = apply(weakGet, gains, [ctx]);
      if (!gain) {
        const dest = apply(realDestination.get, ctx, []);
        gain = apply(createGain, ctx, []);
        apply(connect, gain, [dest]);
        setGain(gain);
        apply(weakSet, gains, [ctx, gain]);
        contextRefs[contextRefs.length] = new WeakRef(ctx);
        apply(listen, ctx, ['statechange', guard(() => updateAudible())]);
      }
      return gain;
    };
    if (realDestination && realDestination.get && w.AudioContext) {
      defineProperty(BaseAudioContext.prototype, 'destination', {
        configurable: true,
        enumerable: realDestination.enumerable,
        get: function () {
          // Offline contexts render into a buffer, not to the speakers: leave them alone. The
          // test is by the context's own kind, so a context of another frame is covered too.
          // Anything else gets the gain or nothing: never the real destination.
          if (isOffline(this)) return apply(realDestination.get, this, []);
          return gainFor(this);
        },
      });
    }

    const stateGet = getOwnDescriptor(BaseAudioContext.prototype, 'state').get;
    const updateAudible = guard(() => {
      let on = false;
      const elements = live(mediaRefs);
      for (let i = 0; i < elements.length; ++i) {
        const el = elements[i];
        const state = apply(weakGet, media, [el]);
        if (!apply(pausedGet, el, []) && !apply(endedGet, el, []) && state && !state.muted &&
            state.volume > 0) {
          on = true;
        }
      }
      const contexts = live(contextRefs);
      for (let i = 0; i < contexts.length; ++i) {
        if (apply(stateGet, contexts[i], []) === 'running') on = true;
      }
      report('audio', { k: 'audio', on });
    });

    const querySelectorAll = Document.prototype.querySelectorAll;
    const setAudio = (muted, volume) => {
      try {
        hostMuted = !!muted;
        hostVolume = isFinite_(volume) ? min(1, max(0, volume)) : 1;
        const list = apply(querySelectorAll, doc, ['audio, video']);
        const count = apply(listLength, list, []);
        for (let i = 0; i < count; ++i) watchElement(list[i]);
        const elements = live(mediaRefs);
        for (let i = 0; i < elements.length; ++i) applyToElement(elements[i]);
        const contexts = live(contextRefs);
        for (let i = 0; i < contexts.length; ++i) {
          const gain = apply(weakGet, gains, [contexts[i]]);
          if (gain) setGain(gain);
        }
      } catch (e) {}
    };

    // Moves the selection of the focused field or editing host to [caret - back, caret -
    // forward] characters, caret being the selection's end (after a commit: its text's end).
    const selectBack = (back, forward) => {
      try {
        const el = deepActive();
        if (!el || imeKind(el) === 'none') return;
        back = Math.max(0, Number(back) | 0);
        forward = Math.min(back, Math.max(0, Number(forward) | 0));
        if (isTextField(el)) {
          const end = el.selectionEnd;
          if (typeof end !== 'number') return;
          el.setSelectionRange(Math.max(0, end - back), Math.max(0, end - forward));
          return;
        }
        const sel = w.getSelection();
        if (!sel || !sel.modify) return;
        sel.collapseToEnd();
        for (let i = 0; i < back; ++i) sel.modify('move', 'backward', 'character');
        for (let i = forward; i < back; ++i) sel.modify('extend', 'forward', 'character');
      } catch (e) {}
    };

    // The host's focus: while the window has none, document.hasFocus() answers false and the
    // element that had the focus is blurred, to get it back when the window is focused again.
    let hostFocused = true, lostElement = null;
    const hasFocus = Document.prototype.hasFocus;
    defineProperty(Document.prototype, 'hasFocus', {
      value: function hasFocus_() { return hostFocused && apply(hasFocus, this, []); },
      writable: true,
      configurable: true,
    });
    const blur = HTMLElement.prototype.blur, focus = HTMLElement.prototype.focus;
    const dispatch = EventTarget.prototype.dispatchEvent, Focus = w.FocusEvent;
    const activeGet = getOwnDescriptor(Document.prototype, 'activeElement').get;
    const connectedGet = getOwnDescriptor(Node.prototype, 'isConnected').get;
    // An SVG element has its own focus methods.
    const call = (fn, name, el) => {
      try { apply(fn, el, []); } catch (e) { try { el[name](); } catch (e2) {} }
    };
    const setFocus = (focused) => {
      try {
        focused = !!focused;
        if (focused === hostFocused) return;
        hostFocused = focused;
        if (!focused) {
          const el = apply(activeGet, doc, []);
          lostElement = el && el !== doc.body && el !== doc.documentElement ? el : null;
          if (lostElement) call(blur, 'blur', lostElement);
          apply(dispatch, w, [new Focus('blur')]);
        } else {
          apply(dispatch, w, [new Focus('focus')]);
          if (lostElement && apply(connectedGet, lostElement, [])) call(focus, 'focus', lostElement);
          lostElement = null;
        }
      } catch (e) {}
    };

    // The host's commands, from the engine's world. The detail is a number for the audio state
    // (the volume, or -1 - volume when muted), or a short text: "f1"/"f0" for the focus,
    // "s<back>,<forward>" to move the selection back.
    const detailGet = getOwnDescriptor(CustomEvent.prototype, 'detail').get;
    const charAt = String.prototype.charAt, slice = String.prototype.slice;
    const indexOf = String.prototype.indexOf;
    keep(w, CONTROL_EVENT, (event) => {
      let d;
      try { d = apply(detailGet, event, []); } catch (e) { return; }
      if (typeof d === 'number') {
        if (!isFinite_(d)) return;
        if (d < 0) setAudio(true, -1 - d);
        else setAudio(false, d);
        return;
      }
      if (typeof d !== 'string' || d.length > 32) return;
      const command = apply(charAt, d, [0]);
      if (command === 'f') {
        setFocus(d === 'f1');
      } else if (command === 's') {
        const comma = apply(indexOf, d, [',']);
        if (comma < 0) return;
        selectBack(+apply(slice, d, [1, comma]), +apply(slice, d, [comma + 1]));
      }
    });

    // Opening the document anew (explicitly, or by writing to a closed one) takes every listener
    // off the window, the document and its nodes: they are added again at once after the call, and
    // whenever the document's root changes (a call through another frame's prototypes).
    const relisten = () => {
      for (let i = 0; i < kept.length; ++i) {
        const k = kept[i];
        try { apply(listen, k[0], [k[1], k[2], k[3]]); } catch (e) {}
      }
      const elements = live(mediaRefs);
      for (let i = 0; i < elements.length; ++i) {
        const state = apply(weakGet, media, [elements[i]]);
        if (!state || !state.onChange) continue;
        for (let t = 0; t < mediaTypes.length; ++t) {
          try { apply(listen, elements[i], [mediaTypes[t], state.onChange, { passive: true }]); } catch (e) {}
        }
      }
    };
    for (const name of ['open', 'write', 'writeln']) {
      const real = Document.prototype[name];
      if (typeof real !== 'function') continue;
      defineProperty(Document.prototype, name, {
        configurable: true, writable: true, enumerable: false,
        value: { [name](...args) {
          try {
            return apply(real, this, args);
          } finally {
            if (this === doc) relisten();
          }
        } }[name],
      });
    }
    if (Observer) {
      try { new Observer(guard(relisten)).observe(doc, { childList: true }); } catch (e) {}
    }

    defineProperty(w, GLOBAL, {
      value: Object.freeze(bare({ takeCall })),
      enumerable: false,
      writable: false,
      configurable: false,
    });
  } catch (e) {}
})();
)JS";

// Pairs a CSS cursor keyword, as the script reports it, with the engine's cursor value. The script
// lowercases the keyword and takes the last entry of a cursor list, so "url(a.png), move" arrives
// as "move" and image cursors are represented by their fallback.
struct CursorName {
  // Must be lower case and end with a NUL: Equals measures it with strlen and compares bytes
  // exactly, so "Text" would match no report.
  const char* keyword;
  PageCursor cursor;
};

// Searched from the top, with the first match winning. The CSS names and the engine's names cross
// over: CSS "default" is PageCursor::Pointer, the arrow, while CSS "pointer" is PageCursor::Hand.
// The script settles "auto" itself, reporting "text" over text and "default" elsewhere, so the
// "auto" row serves only a payload that carries the word. A keyword with no row here becomes
// PageCursor::Other in ParsePageSignal and is not an error.
constexpr CursorName kCursors[] = {
    {"default", PageCursor::Pointer},
    {"auto", PageCursor::Pointer},
    {"pointer", PageCursor::Hand},
    {"text", PageCursor::IBeam},
    {"vertical-text", PageCursor::VerticalText},
    {"none", PageCursor::None},
    {"crosshair", PageCursor::Crosshair},
    {"wait", PageCursor::Wait},
    {"help", PageCursor::Help},
    {"move", PageCursor::Move},
    {"progress", PageCursor::Progress},
    {"not-allowed", PageCursor::NotAllowed},
    {"no-drop", PageCursor::NoDrop},
    {"context-menu", PageCursor::ContextMenu},
    {"cell", PageCursor::Cell},
    {"copy", PageCursor::Copy},
    {"alias", PageCursor::Alias},
    {"all-scroll", PageCursor::AllScroll},
    {"col-resize", PageCursor::ColumnResize},
    {"row-resize", PageCursor::RowResize},
    {"n-resize", PageCursor::NorthResize},
    {"s-resize", PageCursor::SouthResize},
    {"e-resize", PageCursor::EastResize},
    {"w-resize", PageCursor::WestResize},
    {"ne-resize", PageCursor::NorthEastResize},
    {"nw-resize", PageCursor::NorthWestResize},
    {"se-resize", PageCursor::SouthEastResize},
    {"sw-resize", PageCursor::SouthWestResize},
    {"ew-resize", PageCursor::EastWestResize},
    {"ns-resize", PageCursor::NorthSouthResize},
    {"nesw-resize", PageCursor::NorthEastSouthWestResize},
    {"nwse-resize", PageCursor::NorthWestSouthEastResize},
    {"grab", PageCursor::Grab},
    {"grabbing", PageCursor::Grabbing},
    {"zoom-in", PageCursor::ZoomIn},
    {"zoom-out", PageCursor::ZoomOut},
};

// Pairs a name returned by the script's imeKind with the engine's kind of input method state.
struct ImeName {
  const char* name;
  PageImeKind kind;
};

// These names must cover every value imeKind can return, because a name without a row makes
// ParsePageSignal refuse the report, unlike an unknown cursor keyword. The "text" here is a value
// under "v"; the same word under "k" names the separate report that carries the text around the
// selection.
constexpr ImeName kImeKinds[] = {
    {"none", PageImeKind::None},
    {"text", PageImeKind::Text},
    {"password", PageImeKind::Password},
    {"editable", PageImeKind::Editable},
};

using Value = rapidjson::Value;

// Exact, case-sensitive comparison by bytes. The value must already be known to be a string, since
// RapidJSON's string accessors require that; callers test IsString first.
bool Equals(const Value& v, const char* text) {
  return v.GetStringLength() == std::strlen(text) &&
         std::memcmp(v.GetString(), text, v.GetStringLength()) == 0;
}

// Turns an absent member into a null pointer, which lets callers handle "missing" and "wrong type"
// in one condition. The value must be a JSON object, as FindMember requires. The pointer refers
// into the document, so it may be used only while that document lives and is not changed.
const Value* Member(const Value& object, const char* name) {
  const auto it = object.FindMember(name);
  // A member that is present with the JSON value null gives a non-null pointer; it is the type
  // test in the caller that refuses it.
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// Accepts null so that the result of Member can be passed straight in. On false the output may or
// may not have been written, so callers must drop it; ParsePageSignal does so by returning
// nullopt.
bool FiniteNumber(const Value* v, double* out) {
  // Only JSON numbers count: the string "12" is refused, not converted. JSON.stringify writes NaN
  // and Infinity as null, so a coordinate that went wrong in the script ends here too.
  if (v == nullptr || !v->IsNumber()) return false;
  *out = v->GetDouble();
  // Guards the arithmetic and casts that follow, which rely on a finite value: a NaN would pass
  // through comparisons such as d < 0 as false.
  return std::isfinite(*out);
}

// Rounds to the nearest integer and clamps to the 32-bit range, so 12.6 gives 13 and 3e9 gives
// 2147483647. The argument must not be NaN: it would fail both range tests and reach the cast.
// ParseRect meets this by calling FiniteNumber first.
int32_t SaturatedInt32(double d) {
  // std::round takes halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3. Coordinates from
  // the script were already rounded there with Math.round and pass unchanged.
  const double r = std::round(d);
  // The range is tested while the value is still a double, because converting an out-of-range
  // double to an integer is undefined behavior in C++. Both 32-bit limits are exactly
  // representable as doubles, so the comparisons themselves lose nothing.
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  // Here r is a whole number strictly between the two limits, so the cast is exact.
  return static_cast<int32_t>(r);
}

// [x, y, width, height]; a negative size is no rectangle.
bool ParseRect(const Value* v, PageRect* out) {
  // The element count must be exactly four, and it is checked before any indexing. The script
  // strips the prototype from its rectangle arrays, but JSON.stringify still writes them as
  // arrays, so IsArray holds for its reports.
  if (v == nullptr || !v->IsArray() || v->Size() != 4) return false;
  // The numbers are collected here first, so the caller's rectangle is left untouched unless all
  // four are valid.
  int32_t n[4];
  for (rapidjson::SizeType i = 0; i < 4; ++i) {
    double d;
    if (!FiniteNumber(&(*v)[i], &d)) return false;
    // Clamping applies to each number alone, so x + width can still exceed 32 bits: [2147483647,
    // 0, 10, 10] is accepted as it stands. Code that computes a right or bottom edge has to allow
    // for that.
    n[i] = SaturatedInt32(d);
  }
  // The sign is tested after rounding, so a width of -0.4 becomes 0 and passes while -0.6 becomes
  // -1 and fails. Zero is a valid size, since the rectangle of a collapsed range has no width.
  // Negative x and y are valid as well: a caret scrolled out of the viewport has them.
  if (n[2] < 0 || n[3] < 0) return false;
  *out = {n[0], n[1], n[2], n[3]};
  return true;
}

}  // namespace

// Returns the same string on every call. Initialization of the function's static happens on the
// first call and is thread-safe in C++; later calls only read. The string is allocated with new
// and not deleted, so the reference stays valid through static destruction at exit.
const std::string& PageScriptSource() {
  // The four constants go between the halves because the tail uses BINDING in its first steps,
  // when it takes the binding function off the window. They are pasted between single quotes
  // without escaping, so none of the values may contain a quote, a backslash or a line break;
  // otherwise the whole script would fail to parse or see another name. PageControlEvent and
  // PageCallHandoffKey are read once, here, so the engine must go on using the same values for as
  // long as the process runs. Starting from a std::string makes each + a string concatenation.
  static const std::string* const source = new std::string(
      std::string(kScriptHead) + "    const BINDING = '" + kPageSignalBinding + "';\n" +
      "    const CONTROL_EVENT = '" + PageControlEvent() + "';\n" +
      "    const CALL_BINDING = '" + kV8CallBinding + "';\n" +
      "    const CALL_KEY = '" + PageCallHandoffKey() + "';\n" + kScriptTail);
  return *source;
}

// Decodes one report, or returns nullopt when anything in it is off; there is no partial result.
// For example {"k":"scroll","x":0,"y":120.5} gives kind Scroll with scrollX 0 and scrollY 120.5.
// Only the fields that belong to the kind are filled, so a reader must look at kind first and
// leave the others alone. Members that the kind does not use are ignored.
std::optional<PageSignal> ParsePageSignal(std::string_view payload) {
  // The size test comes before any work on the text, so an oversized report costs no parsing. A
  // payload of exactly kMaxPageSignalBytes still passes. The limit counts bytes while the script
  // limits characters: 4000 characters of Chinese text take 12000 bytes in UTF-8, and JSON escapes
  // can take more. Raising CONTEXT, MAX_TEXT or the link length in the script therefore has to be
  // weighed against this limit, as a longer report is dropped whole. The empty test also keeps a
  // null data pointer away from memchr.
  if (payload.empty() || payload.size() > kMaxPageSignalBytes) return std::nullopt;
  // The reader takes a NUL byte for the end of the text, so "{...}\0junk" would pass; no valid
  // payload holds a raw NUL.
  if (std::memchr(payload.data(), '\0', payload.size()) != nullptr) return std::nullopt;
  // Owns every value that Member returns pointers to. It dies when the function returns, which is
  // why strings are copied into the signal and not referenced.
  rapidjson::Document doc;
  // Validating the encoding keeps invalid UTF-8 from a page out of every string we hand on;
  // the iterative parser keeps deep nesting off the stack; trailing text after the object is
  // refused by the reader.
  doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
      payload.data(), payload.size());
  // An array, a bare number or a bare null is valid JSON but is refused here, because the member
  // lookups below need an object. The parse error is tested first, since the document holds no
  // usable value after a failed parse.
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  const Value* kind = Member(doc, "k");
  // Equals may be called on the kind only once it is known to be a string, so {"k":1} has to stop
  // here.
  if (kind == nullptr || !kind->IsString()) return std::nullopt;

  // Local until the end, so a branch may write fields before all of its checks are done: a failure
  // returns nullopt and the half-filled signal is discarded. The script sends most kinds only when
  // their text differs from the document's last report of the same kind, so the absence of a
  // signal means "unchanged", and a new document starts reporting afresh.
  PageSignal signal;
  // The kinds are told apart by exact name, so at most one branch runs and their order does not
  // matter.
  if (Equals(*kind, "cursor")) {
    const Value* v = Member(doc, "v");
    // A missing or non-string keyword is a malformed report and is refused, whereas a string that
    // is merely unknown is accepted below.
    if (v == nullptr || !v->IsString()) return std::nullopt;
    signal.kind = PageSignalKind::Cursor;
    // Set before the search, so it remains when no row matches. The script forwards whatever
    // keyword the computed style gives, so a keyword the table lacks, "zoom" for instance, still
    // produces a Cursor signal and replaces the cursor shown before.
    signal.cursor = PageCursor::Other;
    for (const CursorName& c : kCursors) {
      if (Equals(*v, c.keyword)) {
        signal.cursor = c.cursor;
        break;
      }
    }
  } else if (Equals(*kind, "link")) {
    // An empty URL is a regular value here: the script sends it when the pointer is over no link,
    // which is how the receiver learns that the pointer has left one. Refusing it would leave the
    // old link on display.
    const Value* url = Member(doc, "url");
    if (url == nullptr || !url->IsString()) return std::nullopt;
    signal.kind = PageSignalKind::Link;
    // Copied with its explicit length, so an escaped NUL inside the string does not cut it short.
    // Only the type and the encoding have been checked; the script has already cut the URL to 8192
    // characters, and its scheme comes through as the page wrote it.
    signal.linkUrl.assign(url->GetString(), url->GetStringLength());
  } else if (Equals(*kind, "scroll")) {
    // The two offsets are stored directly as doubles, because scrollX and scrollY can be
    // fractional on scaled displays. No sign test is made: in a right-to-left document scrollX
    // runs from 0 to negative values. When x is valid and y is not, the x already stored is
    // dropped with the signal. In the script only the top-level document sends this kind, so the
    // offsets are not those of an iframe.
    if (!FiniteNumber(Member(doc, "x"), &signal.scrollX) ||
        !FiniteNumber(Member(doc, "y"), &signal.scrollY)) {
      return std::nullopt;
    }
    signal.kind = PageSignalKind::Scroll;
  } else if (Equals(*kind, "audio")) {
    // Only true and false are accepted; 1 or "true" is refused, with no conversion.
    const Value* on = Member(doc, "on");
    if (on == nullptr || !on->IsBool()) return std::nullopt;
    signal.kind = PageSignalKind::Audio;
    // For media elements the script works this out from the page's own muted flag and volume, not
    // from the state the host has set. An element playing while the host has muted the page
    // therefore still reports true. An AudioContext counts as audible whenever its state is
    // "running", whatever it plays.
    signal.audible = on->GetBool();
  } else if (Equals(*kind, "ime")) {
    // The same member name "v" holds the cursor keyword in a cursor report; here it is looked up
    // in kImeKinds.
    const Value* v = Member(doc, "v");
    if (v == nullptr || !v->IsString()) return std::nullopt;
    // Stays null when no row matches, which is told apart from a match on "none": that is a real
    // state, saying that the focus is not in an editable place.
    const ImeName* found = nullptr;
    // Runs through the whole table without stopping; the names are distinct, so at most one row
    // can set the pointer.
    for (const ImeName& i : kImeKinds) {
      if (Equals(*v, i.name)) found = &i;
    }
    // There is no catch-all kind as there is for cursors, so an unknown name drops the report and
    // the receiver keeps the state it had.
    if (found == nullptr) return std::nullopt;
    signal.kind = PageSignalKind::Ime;
    // The script reports this kind before the text and caret of the same event, and for "none" it
    // stops there. A receiver should therefore take None as the end of the previous text and
    // caret, since no further report withdraws them.
    signal.ime = found->kind;
  } else if (Equals(*kind, "text")) {
    // "t" is a window cut from the field's text, "o" is where the window starts, and "s" and "e"
    // are the selection's ends counted from the start of the whole text. With a caret at 500 in a
    // text of 1000 characters, the script cuts from 500 - 200 = 300 to 700 and sends o = 300, s =
    // e = 500; the caret is at 500 - 300 = 200 within "t". A password field sends no report of
    // this kind.
    const Value* t = Member(doc, "t");
    // Read as doubles first, because JSON numbers may carry fractions or exceed 32 bits; they are
    // narrowed only after the checks below.
    double offset, start, end;
    // All four members are required. An empty "t" is fine and is what an empty field sends, with
    // the three positions at 0.
    if (t == nullptr || !t->IsString() || !FiniteNumber(Member(doc, "o"), &offset) ||
        !FiniteNumber(Member(doc, "s"), &start) || !FiniteNumber(Member(doc, "e"), &end)) {
      return std::nullopt;
    }
    // Positions are UTF-16 indices: whole, not negative, in order, and within 32 bits.
    constexpr double kMaxIndex = std::numeric_limits<int32_t>::max();
    for (double d : {offset, start, end}) {
      // A position such as 3.5 is refused, not rounded, since it cannot name a place between two
      // characters. The floor comparison keeps only whole numbers, and the upper bound makes the
      // casts below exact for the signed and the unsigned type alike.
      if (d < 0 || d > kMaxIndex || d != std::floor(d)) return std::nullopt;
    }
    // Equal ends are a caret without a selection and pass. The script sorts the ends before
    // sending, so the direction of a backward selection is not in this report; the caret report
    // carries it.
    if (start > end) return std::nullopt;
    signal.kind = PageSignalKind::TextSelection;
    // The copy is UTF-8, while the three positions count UTF-16 units. They can index the string
    // only after one of them is converted: "é" is 1 unit but 2 bytes, and an emoji outside the
    // basic plane is 2 units but 4 bytes.
    signal.selectionText.assign(t->GetString(), t->GetStringLength());
    // The offset is signed while the two ends are unsigned, so subtracting them directly is done
    // in unsigned arithmetic. In the script's reports "o" is at most "s"; this function does not
    // compare them, so code that subtracts has to check the order itself.
    signal.selectionOffset = static_cast<int32_t>(offset);
    signal.selectionStart = static_cast<uint32_t>(start);
    // The end may lie past the window. Selecting all of a text of 10000 characters gives s = 0 and
    // e = 10000, but "t" stops at 4000, so a reader must clamp the end to the window's length
    // before cutting the selected part out.
    signal.selectionEnd = static_cast<uint32_t>(end);
  } else if (Equals(*kind, "caret")) {
    // "a" is the fixed end of the selection and "f" the moving one, so in a backward selection the
    // focus precedes the anchor; swapping them would lose the direction. A missing member reaches
    // ParseRect as null and fails there. The script adds the offsets of the enclosing frames,
    // which makes both rectangles relative to the top-level viewport, and it sends no caret when a
    // frame on the way up has another origin.
    if (!ParseRect(Member(doc, "a"), &signal.caretAnchor) ||
        !ParseRect(Member(doc, "f"), &signal.caretFocus)) {
      return std::nullopt;
    }
    // Set only once both rectangles are valid, so a Caret signal has two usable ends even when
    // they coincide, as they do for a caret without a selection.
    signal.kind = PageSignalKind::Caret;
  } else {
    // A kind without a branch is refused. A new kind in the script therefore reaches nobody until
    // it gets a branch here and a value in PageSignalKind.
    return std::nullopt;
  }
  // Reached only from a branch that passed its checks and set the kind.
  return signal;
}

}  // namespace kova::engine
