#include "shell_extension/command/actions.hpp"

#include <cstring>

#include "common/url/url.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/shellapi.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/client/form_body.hpp"
#include "shell_extension/client/skyfold_http_client.hpp"

#ifndef ZX_SHELLEXT_SUPPORT_HOST
#error "ZX_SHELLEXT_SUPPORT_HOST names the support page's host"
#endif

namespace zx::shell_extension {
namespace {

namespace sh = platform::shell;

void Refuse(std::u16string_view url) {
  DebugLine(u"[Zembrix] Refused to open a link that is not a web address: " + std::u16string(url) + u"\n");
}

void ChangeLocks(const std::vector<std::u16string>& paths, bool lock) {
  SkyfoldHttpClient client;
  if (!client.Initialize()) return;
  for (const auto& path : paths) {
    PlaceholderInfo info;
    if (!client.GetPlaceholderInfo(path, info) || info.IsLocked == lock) continue;
    if (lock) {
      client.LockFile(path);
    } else {
      client.UnlockFile(path);
    }
  }
}

}  // namespace

std::optional<std::u16string> WebUrl(std::u16string_view url) {
  const std::string text = Utf8Of(url);
  if (text.empty()) return std::nullopt;
  auto parsed = url::parse_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return std::nullopt;
  if (url::without_userinfo(parsed->text) != parsed->text) return std::nullopt;
  return WideOf(parsed->text);
}

void OpenWebPage(std::u16string_view url) {
  if (url.empty()) return;
  const auto target = WebUrl(url);
  if (!target) return Refuse(url);
  sh::ShellExecuteW(nullptr, u"open", target->c_str(), nullptr, nullptr, sh::SW_SHOWNORMAL);
}

void CopyLinkToClipboard(std::u16string_view link) {
  if (link.empty()) return;
  if (!WebUrl(link)) return Refuse(link);
  // The block is ready before the clipboard is emptied, so a failed allocation leaves the
  // user's clipboard as it was.
  const std::size_t bytes = (link.size() + 1) * sizeof(char16_t);
  sh::HGLOBAL block = sh::GlobalAlloc(sh::GMEM_MOVEABLE, bytes);
  if (block == nullptr) return;
  void* data = sh::GlobalLock(block);
  if (data == nullptr) {
    sh::GlobalFree(block);
    return;
  }
  std::memcpy(data, link.data(), link.size() * sizeof(char16_t));
  static_cast<char16_t*>(data)[link.size()] = u'\0';
  sh::GlobalUnlock(block);
  if (!sh::OpenClipboard(nullptr)) {
    sh::GlobalFree(block);
    return;
  }
  sh::EmptyClipboard();
  if (sh::SetClipboardData(sh::CF_UNICODETEXT, block) == nullptr) sh::GlobalFree(block);
  sh::CloseClipboard();
}

std::u16string SupportPageUrl() { return u"https://" + WideOf(ZX_SHELLEXT_SUPPORT_HOST) + u"/support-page/"; }

void LockSelectedItems(const std::vector<std::u16string>& paths) { ChangeLocks(paths, true); }

void UnlockSelectedItems(const std::vector<std::u16string>& paths) { ChangeLocks(paths, false); }

}  // namespace zx::shell_extension
