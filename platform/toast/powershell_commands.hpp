#pragma once

// What the PowerShell stand-in does with a command it is given, beside recording toast scripts.

#include <string>
#include <vector>

namespace zx::platform::toast {

// A command given as bare words ("Get-ItemProperty ..."): answered from the system tools'
// scenario by its cmdlet, and for Get-ItemProperty the key's last element
// ("Get-ItemProperty.Internet_Settings"). Returns the exit status.
int AnswerProbe(const std::vector<std::string>& words);

// The script of -Command, statement by statement, as far as the stand-in knows its statements
// (those of a toast: type loads, environment reads, an XML document loaded and a toast shown);
// any other statement, or a document that is not well-formed XML, fails it as PowerShell would.
// Returns the exit status.
int RunScript(const std::string& script);

// The script of -EncodedCommand (base64 of UTF-16LE). Only Start-Process with literal
// arguments is run, then "exit $p.ExitCode" when it was asked to pass the process back;
// a double-quoted string that PowerShell would expand is refused, so no text reaches code.
// With -Verb RunAs the program runs as an administrator (ZX_ADMIN=1), under the account
// ZX_RUNAS_USER names when that is set (credentials typed at the prompt), and the run is appended
// to the file ZX_POWERSHELL_RECORD names as one JSON line. Returns the exit status.
int RunEncodedCommand(const std::string& encoded);

}  // namespace zx::platform::toast
