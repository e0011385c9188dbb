// Test helpers around the `minisign` command-line tool: a fresh unencrypted key pair in a
// directory of the test, signatures made by the tool, and standard base64 as settings and
// release feeds carry keys and signatures. Key pairs exist only for the test that made them.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A key pair made by `minisign -G -W` in `dir` (paths chosen by the test, no quotes in them).
class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& dir, const std::string& name = "key")
      : public_path_(dir / (name + ".pub")), secret_path_(dir / (name + ".key")) {
    std::string cmd = "minisign -G -W -p '" + public_path_.string() + "' -s '" +
                      secret_path_.string() + "' </dev/null >/dev/null 2>&1";
    ok_ = std::system(cmd.c_str()) == 0;
  }

  bool ok() const { return ok_; }
  std::string public_key_file() const { return read_whole_file(public_path_); }
  std::string public_key_base64() const { return base64(public_key_file()); }

  // The signature file text for `file`, made by the tool; legacy (-l) when asked.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "") const {
    std::filesystem::path out = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                      secret_path_.string() + "' -m '" + file.string() + "' -x '" + out.string() +
                      "'";
    if (!trusted_comment.empty()) cmd += " -t '" + trusted_comment + "'";
    cmd += " </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    return read_whole_file(out);
  }

 private:
  std::filesystem::path public_path_;
  std::filesystem::path secret_path_;
  bool ok_ = false;
};

}  // namespace testing_support
