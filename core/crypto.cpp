/*
 * Verifies Ed25519 signatures over JSON documents and computes SHA-256 digests of bytes and files.
 * A key passes through base64 decoding, a length check and a curve check before it enters a key
 * list; its OpenSSL object is made at the first verification. To check a document, its signature
 * member is left out, the rest is written in canonical form, and those bytes are tried against the
 * eligible keys. File digests stream blocks through one hash object, so memory use does not grow
 * with the file.
 */
#include "core/crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/error_codes.h"
#include "core/text.h"

#ifndef ORVANE_SIGNING_KEY_PROD_1
#error "ORVANE_SIGNING_KEY_PROD_1 (base64 of the built-in Ed25519 public key) must be defined"
#endif

namespace orvane {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Ed25519 public keys

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// RFC 8032 point decoding, reduced to the question whether it succeeds: y below p, and
// x^2 = (y^2 - 1) / (d*y^2 + 1) a square mod p, where x = 0 must come with a clear sign bit.
// OpenSSL accepts any 32 bytes as a raw public key and only finds out at verification time.
bool is_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> y_bytes;
  std::copy(encoded.begin(), encoded.end(), y_bytes.begin());
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  // The top bit of the last byte is the sign of x; the other 255 bits are y in little-endian
  // order, which is why BN_lebin2bn reads them below.
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  BN_CTX_start(ctx.get());
  // Declared after ctx and therefore destroyed before it, so BN_CTX_end runs on a live context on
  // every return path. The numbers taken below belong to the context and must not be freed one by
  // one.
  struct End {
    BN_CTX* c;
    ~End() { BN_CTX_end(c); }
  } end{ctx.get()};

  // Numbers from BN_CTX_get start at zero, so setting bit 255 below gives exactly 2^255.
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* x2 = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  // Once one BN_CTX_get fails, the later ones fail too, so testing the last number covers all
  // nine. A number added after t would have to be the one tested.
  if (t == nullptr) return false;

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p, 255) && BN_sub_word(p, 19) && BN_set_word(t, 121666) &&
            BN_mod_inverse(d, t, p, ctx.get()) != nullptr && BN_set_word(t, 121665) &&
            BN_mod_mul(d, d, t, p, ctx.get()) && BN_mod_sub(d, p, d, p, ctx.get()) &&
            BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y) != nullptr;
  if (!ok) return false;
  // A y of p or more would be a second encoding of a smaller y: p itself stands for 0.
  if (BN_cmp(y, p) >= 0) return false;

  // Here u = y^2 - 1 and v = d*y^2 + 1. No y makes v zero mod p, since -1 is a square there and d
  // is not, so the inverse exists.
  ok = BN_mod_sqr(y2, y, p, ctx.get()) && BN_copy(u, y2) && BN_sub_word(u, 1) && BN_mod_mul(v, d, y2, p, ctx.get()) &&
       BN_add_word(v, 1) && BN_mod_inverse(t, v, p, ctx.get()) != nullptr && BN_mod_mul(x2, u, t, p, ctx.get());
  if (!ok) return false;
  // u may be -1 when y = 0; the modular product above already reduced it.
  if (BN_is_zero(x2)) return !x_sign;

  // Euler's criterion: x2 is a square exactly when x2^((p-1)/2) = 1.
  ok = BN_copy(e, p) && BN_sub_word(e, 1) && BN_rshift1(e, e) && BN_mod_exp(t, x2, e, p, ctx.get());
  return ok && BN_is_one(t);
}

// ---------------------------------------------------------------------------------------------
// Canonical JSON

void write_canonical_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the b < 0x20
    // test; the cast prevents that.
    const auto b = static_cast<unsigned char>(c);
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Written with an explicit work stack rather than recursion, so that a deeply nested
// document from outside cannot exhaust the thread's stack.
void write_canonical(const Json& root, std::string& out, const std::string* skip_top_key) {
  // One piece of pending output. The pointers refer into the root document, which must stay alive
  // and unchanged until the stack is empty.
  struct Task {
    enum Kind { Value, Key, Char } kind;
    const Json* value = nullptr;
    const std::string* key = nullptr;
    char ch = 0;
  };
  std::vector<Task> stack;
  stack.push_back({Task::Value, &root});
  bool top = true;

  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    if (task.kind == Task::Char) {
      out += task.ch;
      continue;
    }
    if (task.kind == Task::Key) {
      write_canonical_string(*task.key, out);
      out += ':';
      continue;
    }
    const Json& v = *task.value;
    // The first value popped is the root, and only it sees true. A nested member that is also
    // called "signature" therefore stays in the signed bytes.
    const bool is_top = std::exchange(top, false);
    switch (v.type()) {
      case Json::value_t::object: {
        // The object's members are kept in a map ordered by std::string's comparison, which
        // compares as unsigned bytes: the canonical order. Pushed in reverse so that they
        // come off the stack first to last.
        out += '{';
        // The closing brace goes in first so that it comes off after all members. For
        // {"a":1,"b":2} the pushes are the brace, 2, key b, comma, 1, key a; popping them in
        // reverse writes the text in order.
        stack.push_back({Task::Char, nullptr, nullptr, '}'});
        bool later = false;
        for (auto it = v.crbegin(); it != v.crend(); ++it) {
          if (is_top && skip_top_key != nullptr && it.key() == *skip_top_key) continue;
          // The flag records that a member was really pushed. Comparing with crbegin would go
          // wrong when the skipped member is the last in key order: {"a":1,"signature":"s"} must
          // give {"a":1} with no comma after the 1.
          if (later) stack.push_back({Task::Char, nullptr, nullptr, ','});
          stack.push_back({Task::Value, &it.value()});
          stack.push_back({Task::Key, nullptr, &it.key()});
          later = true;
        }
        break;
      }
      case Json::value_t::array: {
        out += '[';
        stack.push_back({Task::Char, nullptr, nullptr, ']'});
        const auto& arr = v.get_ref<const Json::array_t&>();
        for (auto it = arr.crbegin(); it != arr.crend(); ++it) {
          if (it != arr.crbegin()) stack.push_back({Task::Char, nullptr, nullptr, ','});
          stack.push_back({Task::Value, &*it});
        }
        break;
      }
      case Json::value_t::string:
        write_canonical_string(v.get_ref<const std::string&>(), out);
        break;
      case Json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned:
      case Json::value_t::number_float:
        // The signed bytes depend on how the JSON library prints numbers: 2.50 in the source text
        // is written as 2.5. A change in that printing would invalidate signatures over documents
        // with such numbers.
        out += v.dump();
        break;
      case Json::value_t::null:
      case Json::value_t::binary:     // never produced by the JSON reader
      case Json::value_t::discarded:  // never produced by the JSON reader
        out += "null";
        break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// SHA-256

const EVP_MD* sha256_md() {
  // One explicit fetch, rather than an implicit one on every digest initialisation.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

constexpr std::size_t kFileBlock = std::size_t{1} << 20;

}  // namespace

Result<SigningKey> parse_signing_key(std::string_view id, std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return fail(codes::kBadArgument, fmt::format("signing key {}: {}", id, bytes.error().message));
  // Must stay ahead of the spans below, whose fixed extent requires that 32 bytes are really
  // there.
  if (bytes->size() != 32) {
    return fail(codes::kBadArgument, fmt::format("signing key {}: {} bytes instead of 32", id, bytes->size()));
  }
  if (!is_ed25519_point(std::span<const std::uint8_t, 32>(bytes->data(), 32))) {
    return fail(codes::kBadArgument, fmt::format("signing key {}: not a point of the Ed25519 curve", id));
  }
  return SigningKey{std::string(id),
                    std::make_shared<const Ed25519PublicKey>(std::span<const std::uint8_t, 32>(bytes->data(), 32))};
}

Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Ed25519PublicKey::~Ed25519PublicKey() { EVP_PKEY_free(key_); }

// Builds the key object under call_once, so concurrent first callers wait for one result. A
// failure is remembered as well: later calls return nullptr without another attempt. The pointer
// belongs to this object and is valid only as long as it lives.
EVP_PKEY* Ed25519PublicKey::get() const {
  std::call_once(made_, [this] {
    key_ = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_.data(), bytes_.size());
    // The refusal is reported by the null pointer, so the thread's OpenSSL error queue is emptied
    // rather than left for a later call to find.
    if (key_ == nullptr) ERR_clear_error();
  });
  return key_;
}

std::vector<SigningKey> load_signing_keys() {
  const SigningKeyText builtin[] = {{"prod-1", ORVANE_SIGNING_KEY_PROD_1}};
  return load_signing_keys_from(builtin);
}

std::vector<SigningKey> load_signing_keys_from(std::span<const SigningKeyText> entries) {
  std::vector<SigningKey> keys;
  for (const auto& entry : entries) {
    // The parse error is dropped here, so a caller that needs the reason has to use
    // parse_signing_key itself.
    if (auto key = parse_signing_key(entry.id, entry.base64)) keys.push_back(std::move(*key));
  }
  return keys;
}

void write_canonical_json(const nlohmann::json& value, std::string& out) { write_canonical(value, out, nullptr); }

bool verify_signed_json(std::span<const SigningKey> keys, const nlohmann::json& document) {
  if (!document.is_object()) return false;
  const auto sig = document.find("signature");
  if (sig == document.end() || !sig->is_string()) return false;
  std::optional<std::string_view> key_id;
  // A keyId that is not text leaves key_id empty, yet it remains part of the signed bytes; only
  // "signature" is left out of them.
  if (const auto kid = document.find("keyId"); kid != document.end() && kid->is_string()) {
    key_id = kid->get_ref<const std::string&>();
  }
  static const std::string kSignature = "signature";
  std::string signed_bytes;
  write_canonical(document, signed_bytes, &kSignature);
  return verify_ed25519(keys, signed_bytes, sig->get_ref<const std::string&>(), key_id);
}

bool verify_ed25519(std::span<const SigningKey> keys, std::string_view message, std::string_view signature_text,
                    std::optional<std::string_view> key_id) {
  // The decoder refuses white space, so the text is trimmed first.
  const auto signature = base64_decode(trim_unicode(signature_text));
  if (!signature || signature->size() != 64) return false;

  for (const auto& key : keys) {
    // The search goes on after a key that does not verify, so several entries may share an id and
    // each of them gets a try.
    if (key_id && *key_id != key.id) continue;
    EVP_PKEY* pkey = key.key ? key.key->get() : nullptr;
    if (pkey == nullptr) continue;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes the message itself: no digest is named, and the whole message is given
    // in one call. OpenSSL refuses an S at or above the group order.
    const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    if (ok) return true;
    // A failed check leaves entries in the thread's error queue, which would otherwise show up in
    // unrelated OpenSSL calls.
    ERR_clear_error();
  }
  return false;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context has to be released
    // here; freeing a null one does nothing.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test, a self-assignment would free the context and then keep the dangling
  // pointer.
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // Cannot fail for an initialised SHA-256 context.
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &len);
  // A finalised context accepts no more data until it is initialised again, and this is what lets
  // the object be reused.
  EVP_DigestInit_ex(ctx_, sha256_md(), nullptr);
  return digest;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// An empty file makes no call to each. When a later read fails, the earlier blocks have already
// been handed over, so a caller must discard what it gathered from them.
Status for_each_file_block(const std::filesystem::path& path,
                           const std::function<void(std::span<const std::uint8_t>)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_errno(fmt::format("open {}", path.string()), errno));
  // Closes the descriptor on every way out, including an exception thrown by each.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kFileBlock);
  for (;;) {
    // A read may return less than a full block before the end; only zero ends the loop.
    const ssize_t n = ::read(fd, buffer.get(), kFileBlock);
    if (n == 0) break;
    if (n < 0) {
      // A signal that arrived before any data is no error, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(io_error_errno("read", errno));
    }
    // The next read overwrites the buffer, so the span is valid only during the call.
    each(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return {};
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  Sha256 hash;
  if (auto read = for_each_file_block(path, [&](std::span<const std::uint8_t> block) { hash.update(block); }); !read) {
    return fail(std::move(read.error()));
  }
  return hash.finish_hex();
}

Status verify_sha256(const std::filesystem::path& path, std::string_view expected) {
  ORVANE_ASSIGN_OR_RETURN(auto actual, sha256_file_hex(path));
  if (!equal_ignoring_ascii_case(actual, trim_unicode(expected))) {
    return fail(codes::kDigestMismatch, fmt::format("SHA-256 mismatch for {}", path.string()));
  }
  return {};
}

}  // namespace orvane
