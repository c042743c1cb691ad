// The stand-in package registry as a program. "serve" listens on a loopback port, prints
// "registry listening on <base URL>" and serves until SIGINT or SIGTERM; "sign" prints the
// signature of a file; "publish" packs a folder as gzip tar into a file and prints its signature.
// Every signature is made with the key of --seed-file (64 hexadecimal digits).

#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "standins/update_registry/registry_stand_in.hpp"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Seed(const std::string& path) {
  std::string seed = ReadFile(path);
  while (!seed.empty() && std::isspace(static_cast<unsigned char>(seed.back()))) seed.pop_back();
  return seed;
}

int Failed(const zx::Error& error) {
  fmt::print(stderr, "update_registry: {}\n", error.message());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace registry = zx::standins::update_registry;
  CLI::App app{"stand-in package registry"};
  app.require_subcommand(1);
  std::string seed_file;
  app.add_option("--seed-file", seed_file, "the signing key's seed")->required();

  auto* serve = app.add_subcommand("serve", "serve the registry on a loopback port");
  std::string prefix;
  serve->add_option("--prefix", prefix, "the path the registry's routes lie below (\"/api\")");
  std::string tls_dir;
  serve->add_option("--tls-dir", tls_dir, "make a test certificate in this folder and serve https:// with it");

  auto* sign = app.add_subcommand("sign", "print the signature of a file");
  std::string file;
  sign->add_option("file", file)->required();

  auto* publish = app.add_subcommand("publish", "pack a folder and print the archive's signature");
  std::string folder, out;
  publish->add_option("folder", folder)->required();
  publish->add_option("--out", out, "where the archive goes")->required();
  CLI11_PARSE(app, argc, argv);

  const std::string seed = Seed(seed_file);
  if (sign->parsed()) {
    auto signature = registry::sign_archive(seed, ReadFile(file));
    if (!signature) return Failed(signature.error());
    fmt::print("{}\n", *signature);
    return 0;
  }
  if (publish->parsed()) {
    auto archive = registry::tar_gz_folder(folder);
    if (!archive) return Failed(archive.error());
    auto signature = registry::sign_archive(seed, *archive);
    if (!signature) return Failed(signature.error());
    std::ofstream(out, std::ios::binary) << *archive;
    fmt::print("{}\n", *signature);
    return 0;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::optional<zx::standins::tls::TestCertificate> certificate;
  if (!tls_dir.empty()) {
    auto made = zx::standins::tls::MakeTestCertificate(tls_dir);
    if (!made) return Failed(made.error());
    certificate = std::move(*made);
  }
  auto server = registry::RegistryStandIn::Start(seed, prefix, certificate);
  if (!server) return Failed(server.error());
  fmt::print("registry listening on {}\n", (*server)->base_url());
  if (certificate) fmt::print("certificate {}\n", certificate->certFile);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop_signals, &signal);
  return 0;
}
