// The script that tells when a web view has drawn its first page, shared by the shell and the
// benchmarks' bare window (tests/bench/webview_baseline.cpp), so both are timed alike.
#pragma once

#include <string_view>

namespace orvane::platform::gtk {

// Run in a world of its own once the first page has loaded: waits until the page has put its
// first elements into #root (the page's own scripts may still be arriving), then for two
// animation frames, so that a frame showing them has been drawn. Answers true.
inline constexpr std::string_view kFirstDrawScript = R"(
const root = document.getElementById('root');
if (root && root.childElementCount === 0) {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (root.childElementCount > 0) { watch.disconnect(); resolve(); }
    });
    watch.observe(root, { childList: true });
  });
}
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return true;
)";

}  // namespace orvane::platform::gtk
