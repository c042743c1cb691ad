#pragma once

// What the sub-commands do: open a web page, copy a link, lock or unlock files.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zx::shell_extension {

// Whatever answers on the provider's port names these URLs, so only an absolute http or https
// URL without user name or password is opened or copied; other text (a path, a file: URL, a
// protocol handler) is refused with a debug line. The URL as parsed and written out again, or
// none for such text.
std::optional<std::u16string> WebUrl(std::u16string_view url);

// Opens the page in the default browser, handing on the URL as WebUrl writes it, not the text
// that was checked (a blank or a line break before it would otherwise go to the shell too);
// empty text does nothing.
void OpenWebPage(std::u16string_view url);
// Puts the link on the clipboard as Unicode text; empty text does nothing.
void CopyLinkToClipboard(std::u16string_view link);
// "https://<support host>/support-page/"
std::u16string SupportPageUrl();

// Each path whose information says it is not locked is locked (the other: locked ones
// unlocked); a path that fails does not stop the rest.
void LockSelectedItems(const std::vector<std::u16string>& paths);
void UnlockSelectedItems(const std::vector<std::u16string>& paths);

}  // namespace zx::shell_extension
