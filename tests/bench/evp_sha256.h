// The floor under the digest figures: SHA-256 of a file in a bare OpenSSL EVP loop that reads
// 1 MiB blocks into one buffer, with nothing else around it. Any thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>

namespace orvane::bench {

// The digest as 64 lower-case hexadecimal characters, or nothing when the file cannot be read.
inline std::optional<std::string> evp_sha256_file_hex(const char* path) {
  constexpr std::size_t kBlock = 1024 * 1024;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kBlock);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace orvane::bench
