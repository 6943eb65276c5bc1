// The script that tells when a web view has drawn its first page, shared by the shell and the
// benchmarks' bare window (tests/bench/webview_baseline.cpp), so both are timed alike.
#pragma once

#include <string_view>

namespace orvane::platform::gtk {

// Run in a world of its own once the first page has loaded: waits until the page shows its
// first page (the page's own scripts may still be arriving): #root holds elements and no longer
// carries data-first-page, which the interface keeps there until its first page is on screen
// with its data (ui/src/shell/firstPage.tsx; a page without the mark counts once #root holds
// elements); then for two animation frames, so that a frame showing it has been drawn. Answers
// the page's route: the address's fragment up to its query.
inline constexpr std::string_view kFirstDrawScript = R"(
const root = document.getElementById('root');
const shown = () => root.childElementCount > 0 && !root.hasAttribute('data-first-page');
if (root && !shown()) {
  await new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (shown()) { watch.disconnect(); resolve(); }
    });
    watch.observe(root, { childList: true, attributes: true, attributeFilter: ['data-first-page'] });
  });
}
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return location.hash.split('?')[0];
)";

}  // namespace orvane::platform::gtk
