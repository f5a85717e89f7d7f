/*
 * Supplies the whole look of the exported page as one constant, which html() places in the page's
 * own style element, so no separate style file goes with it. Its class names are a contract with
 * the markup built in HTMLPage.cpp: a message carries me or them plus imessage or sms, and those
 * pairs pick the side and colour of its bubbles. Renaming a class on one side only loses the
 * styling without any compile error.
 */
#include "Archive/Export/ConversationExporter.h"

namespace cobaltmere::archive::ConversationExporter {

// One rule a line. Screens follow the reader's light or dark choice; paper is always light,
// with backgrounds printed so the bubbles keep their colours.
std::string_view styleSheet() {
    // The order of the rules matters. The print block stands last because a media query adds no
    // specificity: when a dark-mode reader prints, both root blocks can match and the later one
    // wins. The unsent and warn bubbles need their important marks, since the three-class
    // selectors for sent bubbles would otherwise override them.
    static constexpr std::string_view sheet = R"css(
:root{color-scheme:light dark;--page:#fff;--text:#1d1d1f;--muted:#6e6e73;--recv:#e9e9eb;--me:#0a70dc;--sms:#34c759;--brand:#6d5bd0}
@media (prefers-color-scheme: dark){:root{--page:#1e1e1e;--text:#f5f5f7;--muted:#a1a1a6;--recv:#3b3b3d;--me:#0a6ce0;--sms:#30d158;--brand:#8b7be8}}
*{box-sizing:border-box}
body{margin:0;background:var(--page);color:var(--text);font:14px/1.35 -apple-system,BlinkMacSystemFont,"Helvetica Neue",sans-serif}
header{max-width:760px;margin:0 auto;padding:28px 24px 8px;border-bottom:1px solid color-mix(in srgb,var(--muted) 30%,transparent)}
h1{font-size:22px;margin:0 0 4px}
.meta{margin:2px 0;color:var(--muted);font-size:12px}
main{max-width:760px;margin:0 auto;padding:8px 24px 40px}
.sep{text-align:center;color:var(--muted);font-size:11px;font-weight:600;margin:18px 0 6px}
.sys{text-align:center;color:var(--muted);font-size:12px;margin:8px 0}
.msg{display:flex;flex-direction:column;margin:6px 0;break-inside:avoid;page-break-inside:avoid}
.msg.me{align-items:flex-end}
.msg.them{align-items:flex-start}
.who{font-size:11px;color:var(--muted);margin:0 12px 2px}
.b{max-width:68%;padding:7px 12px;border-radius:17px;margin:1px 0;white-space:normal;overflow-wrap:anywhere}
.them .b{background:var(--recv);color:var(--text)}
.me.imessage .b{background:var(--me);color:#fff}
.me.sms .b{background:var(--sms);color:#000}
.me .b a{color:inherit}
.them .b a{color:var(--brand)}
.b.unsent{background:transparent!important;color:var(--muted)!important;border:1px dashed var(--muted);font-style:italic}
.b.warn{background:var(--recv)!important;color:#b07d00!important}
.b.empty{font-style:italic;opacity:.7}
.img img{display:block;width:240px;max-width:100%;height:auto;max-height:320px;object-fit:cover;border-radius:16px;margin:2px 0}
.chip{display:inline-block;max-width:300px;padding:8px 12px;border-radius:16px;background:var(--recv);color:var(--text);text-decoration:none;margin:2px 0}
.chip.missing{border:1px dashed #b07d00}
.live{display:block;font-size:12px;color:var(--muted);margin:0 0 4px}
.chip small,.foot,details small{color:var(--muted)}
.foot{font-size:11px;margin:2px 12px 0}
.quote{font-size:12px;color:var(--muted);border-left:2px solid var(--brand);padding:0 8px;margin:2px 12px;max-width:60%}
.quote span{font-size:11px}
.tap{font-size:12px;background:var(--recv);border-radius:999px;padding:1px 8px;margin:0 8px -4px;z-index:1}
details{font-size:12px;margin:2px 12px;max-width:68%}
details ol{margin:4px 0;padding-left:18px}
@media print{:root{--page:#fff;--text:#1d1d1f;--muted:#6e6e73;--recv:#e9e9eb;--me:#0a70dc;--sms:#34c759;--brand:#6d5bd0}body{-webkit-print-color-adjust:exact;print-color-adjust:exact}header{padding-top:0}details{display:block}}
)css";
    // The view points at static storage, so it stays valid after the return.
    return sheet;
}

}  // namespace cobaltmere::archive::ConversationExporter
