/*
 * Loads trust anchors from embedded file trees. Every PEM block must be a certificate, and every
 * root's SHA-256 must appear in the pin table. The accepted certificates fill a roots pool and an
 * intermediates pool. CCATrust picks the two subtrees and the built-in pins, while loadTrust takes
 * them as arguments so other trees and pins can be supplied. The pin table and trees are
 * function-local statics built on first use.
 */
#include "certmeta/trust.h"

#include "base/format.h"

extern const base::EmbeddedFiles kRootFiles;
extern const base::EmbeddedFiles kIntermediateFiles;

namespace certmeta {

const PinTable& pinnedRoots() {
  // SHA-256 over the DER of data/cca/root/cca-india-2022.pem. The trust tests check that
  // the embedded root and this value agree, so a changed root file fails the build's tests.
  static const PinTable pins{
      {"9a3fd3176798e842ddcb12c262f11cfacca70a8b84c6ea6fda30842a95a94cd8", "CCA India 2022"},
  };
  return pins;
}

const base::FileTree& rootFiles() {
  // Constructed once, on the first call; later calls return the same tree.
  static const base::FileTree tree(kRootFiles);
  return tree;
}

const base::FileTree& intermediateFiles() {
  static const base::FileTree tree(kIntermediateFiles);
  return tree;
}

base::Result<std::vector<crypto::CertPtr>> readPEMCerts(const base::FileTree& tree) {
  auto files = tree.Walk();
  if (!files) return base::Fail(files.error());
  std::vector<crypto::CertPtr> certs;
  for (const base::FileTree::File* f : *files) {
    std::string_view rest = f->data;
    // Each decoded block hands back the text after it, so several certificates in one file are
    // read in order; the loop ends when no further block decodes.
    while (auto block = crypto::DecodePEM(rest)) {
      rest = block->second;
      // Any other block type fails the whole read rather than being skipped.
      if (block->first.type != "CERTIFICATE") {
        return base::Fail(base::Errorf("%s: unexpected PEM block %q", f->path, block->first.type));
      }
      auto cert = crypto::Certificate::Parse(block->first.bytes);
      if (!cert) return base::Fail(base::Errorf("%s: %w", f->path, cert.error()));
      certs.push_back(std::move(*cert));
    }
  }
  return certs;
}

namespace {

// A tree with no file holds no certificate. (Walking it would fail: the embedded
// intermediate folder may be empty in a build, and that must not cost the root.)
base::Result<std::vector<crypto::CertPtr>> readTree(const base::FileTree& tree) {
  if (tree.files().empty()) return std::vector<crypto::CertPtr>{};
  return readPEMCerts(tree);
}

std::string commonName(const crypto::Name& name) {
  std::string cn;
  for (const crypto::Attribute& a : name) {
    // The last common name wins when there are several.
    if (a.oid == "2.5.4.3") cn = a.value;
  }
  return cn;
}

}  // namespace

base::Result<Trust> loadTrust(const base::FileTree& rootTree, const base::FileTree& intermediateTree,
                              const PinTable& pins) {
  auto roots = readTree(rootTree);
  if (!roots) return base::Fail(base::Errorf("embedded roots: %w", roots.error()));
  // Without a root there is no anchor, so an empty root set is an error.
  if (roots->empty()) return base::Fail("embedded roots: none found");

  Trust trust{std::make_shared<crypto::CertPool>(), std::make_shared<crypto::CertPool>()};
  for (const crypto::CertPtr& root : *roots) {
    const auto fingerprint = crypto::Sha256(root->Der());
    if (!fingerprint) return base::Fail(base::Errorf("embedded root %q: %w", commonName(root->Subject()), fingerprint.error()));
    // Pin keys are lower-case hex, so the digest is formatted the same way; a single unpinned root
    // fails the whole load.
    if (!pins.contains(base::HexLower(*fingerprint))) {
      return base::Fail(
          base::Errorf("embedded root %q is not pinned (sha256 %x)", commonName(root->Subject()), *fingerprint));
    }
    trust.Roots->Add(root);
  }

  auto intermediates = readTree(intermediateTree);
  if (!intermediates) return base::Fail(base::Errorf("embedded intermediates: %w", intermediates.error()));
  // Intermediates are added without a pin check.
  for (const crypto::CertPtr& cert : *intermediates) trust.Intermediates->Add(cert);
  return trust;
}

base::Result<Trust> CCATrust() {
  auto roots = rootFiles().Sub("cca/root");
  if (!roots) return base::Fail(roots.error());
  auto intermediates = intermediateFiles().Sub("cca/intermediate");
  if (!intermediates) return base::Fail(intermediates.error());
  return loadTrust(*roots, *intermediates, pinnedRoots());
}

}  // namespace certmeta
