#include "engine/devtools/v8/v8_kit.h"

#include <cmath>
#include <limits>
#include <string>

#include "engine/devtools/json/json_read.h"

namespace kova::engine {

namespace {

const char* V8KitTemplate() {
  // The kit captures what it uses when it is made (before the page's own scripts, where the
  // layer holds them), so later changes of page globals do not reach it.
  return R"JS(function (bindingName, handoffKey) {
  'use strict';
  const g = globalThis;
  // The page script takes the binding off the global before any page script runs and hands
  // it over once, for the key; a document it did not reach still has it on the global.
  let binding = null;
  try {
    const engine = g.__kovaEngine;
    if (engine && typeof engine.takeCall === 'function') binding = engine.takeCall(handoffKey);
  } catch (e) {}
  if (typeof binding !== 'function') binding = g[bindingName];
  try { delete g[bindingName]; } catch (e) {}
  const stringify = JSON.stringify, isArray = Array.isArray, define = Object.defineProperty;
  const keysOf = Object.keys, apply = Reflect.apply, is = Object.is, DateType = Date;
  const dateNow = DateType.now;
  let second = -Infinity, calls = 0, chars = 0;
  // The page's calls keep to their bound a second; the surplus is dropped here.
  const roll = () => {
    const t = apply(dateNow, DateType, []);
    if (t - second >= 1000 || t < second) { second = t; calls = 0; chars = 0; }
  };
  const refs = new Map();
  refs.set(1, g);
  let next = 1;
  const keep = (v) => { next += 1; refs.set(next, v); return next; };
  const enc = (v) => {
    if (v === null) return {v: null};
    switch (typeof v) {
      case 'boolean': case 'string': return {v: v};
      case 'number':
        if (v !== v || v === Infinity || v === -Infinity) return {n: String(v)};
        return is(v, -0) ? {n: '-0'} : {v: v};
      case 'function': {
        let name = '';
        try { name = String(v.name); } catch (e) {}
        return {k: keep(v), t: 'f', s: name};
      }
      case 'object':
        return {k: keep(v), t: isArray(v) ? 'a' : (v instanceof DateType ? 'd' : 'o')};
      default: return {u: 1};
    }
  };
  const put = (o, key, value, attr) => {
    if (!attr) { o[key] = value; return true; }
    define(o, key, {value: value, writable: !(attr & 1), enumerable: !(attr & 2),
                    configurable: !(attr & 4)});
    return true;
  };
  const dec = (d) => {
    if (d === null || typeof d !== 'object') return undefined;
    if ('v' in d) return d.v;
    if ('n' in d) return Number(d.n);
    if ('k' in d) return refs.get(d.k);
    if ('a' in d) {
      const out = [];
      for (let i = 0; i < d.a.length; i++) out[i] = dec(d.a[i]);
      return out;
    }
    if ('o' in d) {
      const out = {};
      for (const p of d.o) put(out, String(p[0]), dec(p[1]), p[2] | 0);
      return out;
    }
    return undefined;
  };
  const target = (k) => {
    const o = refs.get(k);
    if ((typeof o !== 'object' && typeof o !== 'function') || o === null) throw new TypeError('not an object');
    return o;
  };
  return {
    get: (k, key) => enc(target(k)[key]),
    set: (k, key, d, attr) => put(target(k), key, dec(d), attr | 0),
    has: (k, key) => key in target(k),
    del: (k, key) => delete target(k)[key],
    keys: (k) => keysOf(target(k)),
    len: (k) => { const o = target(k); return isArray(o) ? o.length : 0; },
    call: (k, r, a) => {
      const args = [];
      for (let i = 0; i < a.length; i++) args[i] = dec(a[i]);
      return enc(apply(refs.get(k), dec(r), args));
    },
    same: (a, b) => refs.get(a) === refs.get(b),
    drop: (k) => { if (k !== 1) refs.delete(k); },
    hold: (v) => enc(v),
    make: (id, name) => {
      const f = ({[name]: function (...args) {
        roll();
        if (calls >= CALLS_PER_SECOND) return;
        const a = [];
        for (let i = 0; i < args.length; i++) a[i] = enc(args[i]);
        const payload = stringify({f: id, r: enc(this), a: a});
        if (payload.length > CHARS_PER_SECOND - chars) return;
        calls += 1;
        chars += payload.length;
        binding(payload);
      }})[name];
      return enc(f);
    },
  };
})JS";
}

}  // namespace

const char* V8KitSource() {
  static const std::string source = [] {
    std::string s = V8KitTemplate();
    const auto put = [&s](const std::string& name, int value) {
      s.replace(s.find(name), name.size(), std::to_string(value));
    };
    put("CALLS_PER_SECOND", kKitCallsPerSecond);
    put("CHARS_PER_SECOND", kKitCallCharsPerSecond);
    return s;
  }();
  return source.c_str();
}

const char* V8KitDispatch() {
  return "function (op, ...args) { return this[op](...args); }";
}

V8Descriptor ParseV8Descriptor(const rapidjson::Value* json) {
  V8Descriptor out;
  if (!json || !json->IsObject()) return out;
  if (auto v = json->FindMember("v"); v != json->MemberEnd()) {
    const rapidjson::Value& value = v->value;
    if (value.IsNull()) {
      out.kind = V8Descriptor::Kind::Null;
    } else if (value.IsBool()) {
      out.kind = V8Descriptor::Kind::Bool;
      out.boolean = value.GetBool();
    } else if (value.IsNumber()) {
      out.kind = V8Descriptor::Kind::Number;
      out.number = value.GetDouble();
    } else if (value.IsString()) {
      out.kind = V8Descriptor::Kind::String;
      out.string.assign(value.GetString(), value.GetStringLength());
    }
    return out;
  }
  if (auto n = json->FindMember("n"); n != json->MemberEnd() && n->value.IsString()) {
    const std::string_view text(n->value.GetString(), n->value.GetStringLength());
    out.kind = V8Descriptor::Kind::Number;
    if (text == "NaN") {
      out.number = std::numeric_limits<double>::quiet_NaN();
    } else if (text == "Infinity") {
      out.number = std::numeric_limits<double>::infinity();
    } else if (text == "-Infinity") {
      out.number = -std::numeric_limits<double>::infinity();
    } else if (text == "-0") {
      out.number = -0.0;
    } else {
      out.kind = V8Descriptor::Kind::Undefined;
    }
    return out;
  }
  if (auto k = json->FindMember("k"); k != json->MemberEnd() && k->value.IsInt64()) {
    const int64_t key = k->value.GetInt64();
    if (key <= 0) return out;
    out.kind = V8Descriptor::Kind::Object;
    out.key = key;
    if (auto t = json->FindMember("t"); t != json->MemberEnd() && t->value.IsString() &&
                                        t->value.GetStringLength() == 1) {
      const char type = t->value.GetString()[0];
      if (type == 'o' || type == 'a' || type == 'f' || type == 'd') out.object_type = type;
    }
    if (auto s = json->FindMember("s"); s != json->MemberEnd() && s->value.IsString()) {
      out.string.assign(s->value.GetString(), s->value.GetStringLength());
    }
  }
  return out;
}

bool ParseV8Json(std::string_view text, rapidjson::Document& doc) {
  return ParseJsonExactly(doc, text.data(), text.size()) && doc.IsObject();
}

}  // namespace kova::engine
