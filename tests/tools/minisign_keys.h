// Key pairs and signatures made by minisign itself (Debian's package), as a plant's release makes
// them, in a folder of the test's own. Under Wine the Linux program runs as it is, in that folder.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_files.h"

namespace tolvane::testing {

class Minisign {
 public:
  explicit Minisign(const TempDir& dir) : dir_(dir) {}

  // Why key pairs cannot be made here; empty when they can.
  static std::string Unavailable();

  // An unencrypted key pair NAME.pub and NAME.key in the folder; the public key's path.
  std::string MakeKeyPair(const std::string& name) const;
  // Signs the folder's file `file` with the key pair `key` into `file`.minisig, in the default
  // (prehashed) form or the legacy one, with `trusted_comment`; the signature's path.
  std::string Sign(const std::string& file, const std::string& key,
                   const std::string& trusted_comment, bool legacy = false) const;
  // The key id as the public key's own comment line names it.
  std::string KeyId(const std::string& name) const;

 private:
  // Runs minisign with `arguments` in the folder; fails the test when it does not succeed.
  void Run(const std::vector<std::string>& arguments) const;

  const TempDir& dir_;
};

}  // namespace tolvane::testing
