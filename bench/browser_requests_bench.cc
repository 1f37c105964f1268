// The request whitelist on the request path: every request asks it two or three times
// (navigation, extra headers, referrer, cookies). Baseline: one bare PCRE match of one compiled
// wildcard pattern; the figures to read are the ratios to it.

#include <benchmark/benchmark.h>

#include <string>

#include "src/source/cef/whitelist.h"

namespace {

using kova::scene::browser::CompiledPattern;
using kova::scene::browser::Whitelist;
using kova::scene::browser::WhitelistPermission;
using kova::scene::browser::WildcardToRegex;

const std::string kUrl = "https://www.example.org:8443/shop/simplecheckout/cart?item=42&x=y";

void BM_BarePatternMatch(benchmark::State& state) {
  const CompiledPattern pattern = CompiledPattern::Compile(WildcardToRegex("*.example.org"));
  for (auto _ : state) benchmark::DoNotOptimize(pattern.Matches(kUrl.data(), kUrl.size()));
}
BENCHMARK(BM_BarePatternMatch);

// A whitelist of `entries` host patterns, the matching one last (the worst case for a grant).
void BM_IsAllowed(benchmark::State& state) {
  Whitelist whitelist;
  for (int64_t i = 1; i < state.range(0); ++i) {
    whitelist.AddEntry(("https://host" + std::to_string(i) + ".example.com").c_str(), false,
                       WhitelistPermission::Navigate, nullptr);
  }
  whitelist.AddEntry("*.example.org", false, WhitelistPermission::Navigate, nullptr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(whitelist.IsAllowed(kUrl, WhitelistPermission::Navigate));
  }
}
BENCHMARK(BM_IsAllowed)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
