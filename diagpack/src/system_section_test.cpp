/*
 * Checks the system section from the tools' output to the finished archive, and the netstat
 * parsing and port filter on their own. writeSection runs zippinOS alone against the scenario that
 * SysTools has put in place, closes the archive and reads it back. Tests therefore change the
 * scenario first and write the section afterwards. The last two tests need neither a machine nor
 * tools, as they call the functions with plain values.
 */
#include "diagpack/src/system_section.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "diagpack/src/proc_ports.hpp"
#include "diagpack/src/systools_scenario.hpp"
#include "diagpack/src/test_support.hpp"
#include "common/zip/zip_reading.hpp"

namespace zx::diagpack {
namespace {

struct Section {
  std::vector<zip::testing::ZipEntry> entries;
  std::string err;
  // Returns a reference into this Section, which must outlive it. An absent entry yields a marker
  // text instead of a crash, so a failed comparison shows what happened; the marker is static
  // because a reference to it leaves the function.
  const std::string& at(const std::string& name) const {
    for (const auto& e : entries) {
      if (e.name == "Zembrix_Support/os/" + name) return e.content;
    }
    static const std::string none = "<missing>";
    return none;
  }
};

Section writeSection(const testing::Machine& m) {
  auto zipper = m.NewZipper(m.root() + "/out");
  std::ostringstream err;
  zippinOS(*zipper, err);
  // Closing comes before reading, since the archive is complete at its final path only after that.
  EXPECT_TRUE(zipper->Close());
  return {zip::testing::ReadZip(m.root() + "/out.zip"), err.str()};
}

TEST(SystemSection, TheScenarioGivesEveryEntryWithTheProductsConnections) {
  testing::Machine m;
  testing::SysTools tools;
  auto section = writeSection(m);
  // An empty err means that all entries could be added. Tool failures would not show here, as they
  // go into the entries.
  EXPECT_EQ(section.err, "");
  std::vector<std::string> names;
  for (const auto& e : section.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zembrix_Support/os/uname.txt", "Zembrix_Support/os/proc_ports.txt",
                                             "Zembrix_Support/os/proxy.txt", "Zembrix_Support/os/event_viewer_logs.txt",
                                             "Zembrix_Support/os/MUAs.txt", "Zembrix_Support/os/dns.txt",
                                             "Zembrix_Support/os/dotnet_version.txt"}));
  const std::string& uname = section.at("uname.txt");
  EXPECT_EQ(uname.find("Product ID:"), std::string::npos);
  // The blank first line survives: the filter drops only lines that begin with "Product ID:".
  EXPECT_TRUE(uname.starts_with("\r\nHost Name:                 HOST\r\n")) << uname;
  // The filter ends the last line with "\r\n"; the extra "\n" is added when the content goes into
  // the archive. The same extra newline ends the other entries compared in this file.
  EXPECT_TRUE(uname.ends_with("Logon Server:              \\\\HOST\r\n\n")) << uname;

  // The listener, the client's TIME_WAIT and 443 rows and the crypto service's 443 row; not the
  // browser's CLOSE_WAIT on 443, the process missing from the task list, or the row left
  // without an executable. The user group is the longest match, so it keeps the column's
  // padding but one blank.
  const std::string system = "NT AUTHORITY\\SYSTEM" + std::string(37, ' ');
  // Both names are padded to the same width: 19 + 37 and 10 + 46 characters each make 56.
  const std::string alice = "HOST\\alice" + std::string(46, ' ');
  EXPECT_EQ(section.at("proc_ports.txt"),
            system + "\tZembrixCryptoService.exe\t127.0.0.1:4002->0.0.0.0:0\tLISTENING\t2210\n\r\n" +  //
                alice + "\tZembrix_Client.exe\t127.0.0.1:4420->0.0.0.0:0\tLISTENING\t4321\n\r\n" +   //
                alice + "\tZembrix_Client.exe\t127.0.0.1:50312->127.0.0.1:4420\tTIME_WAIT\t4321\n\r\n" +
                alice + "\tZembrix_Client.exe\t192.168.1.20:50320->52.85.132.7:443\tESTABLISHED\t4321\n\r\n" +
                system + "\tZembrixCryptoService.exe\t192.168.1.20:50410->13.107.42.14:443\tESTABLISHED\t2210\n\r\n\n");
  EXPECT_NE(section.at("proxy.txt").find("ProxyServer           : proxy.example:8080\r\n"), std::string::npos);
  EXPECT_NE(section.at("event_viewer_logs.txt").find("Zembrix Update service terminated"), std::string::npos);
  EXPECT_NE(section.at("MUAs.txt").find("Outlook.Application.16"), std::string::npos);
  EXPECT_NE(section.at("dns.txt").find("{192.168.1.1}"), std::string::npos);
  EXPECT_NE(section.at("dotnet_version.txt").find("Version : 4.8.09032"), std::string::npos);
}

TEST(SystemSection, FailingToolsAreWrittenIntoTheirEntries) {
  testing::Machine m;
  testing::SysTools tools;
  ::setenv("ZX_ADMIN", "0", 1);  // netstat -b needs an administrator
  // Fail sets only the exit status, and the scenario's output is still printed. That is how the
  // checks below can tell entries that show output after a failure from those that do not.
  tools.Fail("Get-EventLog", 1);
  tools.Fail("Get-ItemProperty.Internet_Settings", 2);
  tools.Fail("Get-ChildItem", 1);
  // The tool succeeds here and the filter fails. The first line is kept, the second is dropped as
  // the product ID, and the third, with 70000 bytes against a limit of 65536, ends the reading
  // before "never read".
  tools.Print("systeminfo", "Host Name: HOST\nProduct ID: 1\n" + std::string(70000, 'x') + "\nnever read\n");
  auto section = writeSection(m);
  EXPECT_EQ(section.err, "");
  EXPECT_EQ(section.at("proc_ports.txt"),
            "Error calling getProcPorts(): Error in executing netstat.exe: exit status 1\n"
            "The requested operation requires elevation.\r\n\n");
  // The first newline belongs to the error text and the second to the archive. The event log probe
  // has outputOnFailure off, so nothing the tool printed stands between them.
  EXPECT_EQ(section.at("event_viewer_logs.txt"), "Error calling getEventViewerLogs(): exit status 1\n\n");
  EXPECT_TRUE(section.at("proxy.txt").starts_with("Error calling getProxySettings(): exit status 2\n\r\n\r\nCertificateRevocation"))
      << section.at("proxy.txt");
  EXPECT_EQ(section.at("uname.txt"), "Error calling getUname(): token too long\nHost Name: HOST\r\n\n");
  // A failed .NET listing leaves an empty entry without an error text, unlike the probes in the
  // table.
  EXPECT_EQ(section.at("dotnet_version.txt"), "\n");
}

TEST(SystemSection, AFailingTaskListLeavesOnlyTheFailure) {
  testing::Machine m;
  testing::SysTools tools;
  // Without the task list no connection can be tied to a program, so the entry holds the chain of
  // causes and no rows.
  tools.Fail("tasklist", 1);
  EXPECT_EQ(writeSection(m).at("proc_ports.txt"),
            "Error calling getProcPorts(): Error in getting the list of tasks: Error executing tasklist: exit status 1\n\n");
}

// A line counts as a state line only if it is TCP with numeric ports. The UDP line has no state
// column, "x" is not a port, and a bracketed program name is a line of its own kind.
TEST(ProcPorts, StateLinesOfEveryStateAreRead) {
  const struct {
    std::string line;
    bool read;
    std::string state;
  } cases[] = {
      {"  TCP    127.0.0.1:4420         0.0.0.0:0              LISTENING       4321", true, "LISTENING"},
      {"  TCP    127.0.0.1:50312        127.0.0.1:4420         TIME_WAIT       0", true, "TIME_WAIT"},
      {"  TCP    10.0.0.2:50312         10.0.0.9:443           FIN_WAIT_2      12", true, "FIN_WAIT_2"},
      {"  TCP    10.0.0.2:50312         10.0.0.9:443           SYN_RECEIVED    12", true, "SYN_RECEIVED"},
      {"  TCP    [::1]:4420             [::]:0                 LISTENING       4321", true, "LISTENING"},
      {"  UDP    0.0.0.0:5353           *:*                                    1800", false, ""},
      {"  TCP    127.0.0.1:x            0.0.0.0:0              LISTENING       4321", false, ""},
      {" [Zembrix_Client.exe]", false, ""},
  };
  for (const auto& c : cases) {
    auto row = netstatWindowsGetStateLine(c.line);
    ASSERT_EQ(row.has_value(), c.read) << c.line;
    if (row) {
      EXPECT_EQ(row->State, c.state);
    }
  }
  // The port follows the last colon, not the first, so "[::1]:4420" splits into "[::1]" with its
  // brackets and 4420.
  auto v6 = netstatWindowsGetStateLine("  TCP    [::1]:4420             [::]:0                 LISTENING       4321");
  EXPECT_EQ(v6->Local, "[::1]");
  EXPECT_EQ(v6->LocalPort, 4420);
  EXPECT_EQ(netstatWindowsGetNameLine(" [chrome.exe]"), "chrome.exe");
  // A service name without brackets is not a program name and gives an empty string.
  EXPECT_EQ(netstatWindowsGetNameLine("  RpcSs"), "");
}

// A product port such as 4420, 4003 or 5000 on either side keeps the row whatever the program is
// called. Port 443 is shared with other software, so there the name decides, and its case counts:
// "zembrix_client.exe" is refused. 4004 shows that the neighbour of a product port is not one
// itself.
TEST(ProcPorts, OnlyTheProductsPortsAndItsOwnHttpsAreKept) {
  const struct {
    std::int64_t local, remote;
    std::string name;
    bool kept;
  } cases[] = {
      {4420, 0, "Zembrix_Client.exe", true}, {50000, 4003, "anything.exe", true}, {5000, 0, "x.exe", true},
      {50000, 443, "Zembrix_Client.exe", true}, {443, 50000, "ZembrixCryptoService.exe", true},
      {50000, 443, "chrome.exe", false},     {50000, 443, "zembrix_client.exe", false}, {4004, 80, "x.exe", false},
  };
  for (const auto& c : cases) {
    ProcPort row;
    row.LocalPort = c.local;
    row.RemotePort = c.remote;
    row.Name = c.name;
    EXPECT_EQ(checkZembrixProcPort(row), c.kept) << c.local << " " << c.remote << " " << c.name;
  }
}

}  // namespace
}  // namespace zx::diagpack
