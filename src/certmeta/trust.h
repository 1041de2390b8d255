// Trust anchors: the embedded CCA India 2022 set with its pinned root, loaded at start-up.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/error.h"
#include "crypto/crypto.h"

namespace certmeta {

// The pair of pools handed to certificate description; an absent Roots turns chain
// verification off.
struct Trust {
  std::shared_ptr<crypto::CertPool> Roots;
  std::shared_ptr<crypto::CertPool> Intermediates;
};

// Fingerprint (64 lower-case hex characters of SHA-256 over the DER) to label.
using PinTable = std::map<std::string, std::string, std::less<>>;
const PinTable& pinnedRoots();

// The embedded trees, "cca/root/..." and "cca/intermediate/...".
const base::FileTree& rootFiles();
const base::FileTree& intermediateFiles();

base::Result<std::vector<crypto::CertPtr>> readPEMCerts(const base::FileTree& tree);
base::Result<Trust> loadTrust(const base::FileTree& rootTree, const base::FileTree& intermediateTree,
                              const PinTable& pins);
base::Result<Trust> CCATrust();

}  // namespace certmeta
