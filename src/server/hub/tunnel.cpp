// Tunnels' waiting requests, and the random ids, names and secrets.
#include "server/hub/tunnel.hpp"
#include "server/rules/visitor_text.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace tulvex::server {

namespace {

/// Unpredictable bytes from OpenSSL's generator (seeded by the system): ids and names must not be guessable.
void random_bytes(unsigned char* out, int n) {
  if (RAND_bytes(out, n) != 1) throw std::runtime_error("no random bytes available");
}

}  // namespace

ResumeHash hash_resume_secret(std::string_view token, std::string_view secret) {
  ResumeHash out{};
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), out.data(), &n, EVP_sha256(), nullptr);
  // The token's digest has one length, so where it ends and the secret begins is never in doubt.
  std::string both(reinterpret_cast<const char*>(out.data()), out.size());
  both.append(secret);
  EVP_Digest(both.data(), both.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool resume_secret_matches(const ResumeHash& kept, std::string_view token, std::string_view presented) {
  // Hashes of equal length are compared, so the time taken tells nothing of the secret.
  const ResumeHash h = hash_resume_secret(token, presented);
  return CRYPTO_memcmp(h.data(), kept.data(), h.size()) == 0;
}

wire::Uuid new_id() {
  wire::Uuid id;
  random_bytes(id.data, 16);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0f) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string new_secret() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string random_tunnel_name() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s = "tunnel-";
  while (s.size() < 13) {
    unsigned char b;
    random_bytes(&b, 1);
    if (b < 252) s.push_back(kDigits[b % 36]);  // 252 = 7 x 36: no bias
  }
  return s;
}

bool Tunnel::answer(const wire::Uuid& id, Outcome o) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  Waiter* w = it->second;
  pending_.erase(it);
  w->finish(std::move(o));
  return true;
}

void Tunnel::fail_all(unsigned status, const std::string& text) {
  auto all = std::move(pending_);
  pending_.clear();
  for (auto& [id, w] : all) w->finish({false, {}, status, text});
}

std::size_t Tunnel::expire(Clock::time_point now) {
  std::size_t n = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->deadline <= now) {
      it->second->finish({false, {}, 504, visitor_text::kNoAnswerInTime});
      it = pending_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace tulvex::server
