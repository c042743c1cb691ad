// Zembrix_Client: the drive client's daemon and command line in one executable.

#include "drive/build_values.hpp"
#include "drive/filesync_daemon/client/client.hpp"

int main(int argc, char** argv) { return zx::client::Main(argc, argv, zx::client::ThisBuild()); }
