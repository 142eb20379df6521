#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace veltrane::rtc {

namespace {

constexpr int kMtu = 1200;
// Type, version, epoch, sequence number and length of a DTLS 1.2 record.
constexpr size_t kRecordHeader = 13;

std::string FingerprintOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  std::string out;
  char buf[4];
  for (unsigned int i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02X" : ":%02X", md[i]);
    out += buf;
  }
  return out;
}

// The process's identity for DTLS: an ECDSA P-256 key and a self-signed
// certificate, made once.
struct Identity {
  EVP_PKEY* Key = nullptr;
  X509* Cert = nullptr;
  std::string Fingerprint;
  SSL_CTX* Ctx = nullptr;

  Identity() {
    Key = EVP_EC_gen("P-256");
    Cert = X509_new();
    if (!Key || !Cert) Die("key");
    X509_set_version(Cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(Cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(Cert), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 30L * 24 * 3600);
    X509_set_pubkey(Cert, Key);
    X509_NAME* name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("veltrane"), -1, -1, 0);
    X509_set_issuer_name(Cert, name);
    if (X509_sign(Cert, Key, EVP_sha256()) == 0) Die("certificate");
    Fingerprint = FingerprintOf(Cert);

    Ctx = SSL_CTX_new(DTLS_method());
    if (!Ctx) Die("context");
    SSL_CTX_set_min_proto_version(Ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(Ctx, DTLS1_2_VERSION);
    SSL_CTX_use_certificate(Ctx, Cert);
    SSL_CTX_use_PrivateKey(Ctx, Key);
    SSL_CTX_set_cipher_list(Ctx,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256");
    SSL_CTX_set1_groups_list(Ctx, "P-256:X25519");
    // The peer is identified by its fingerprint, checked after the handshake; any
    // certificate is accepted here, but one is required.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                       [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_read_ahead(Ctx, 1);
    // No renegotiation either way: the peer's certificate is checked against its
    // fingerprint once, after the first handshake, and a second handshake could
    // bring another one; it would also let a peer make us redo the costly part at will.
    SSL_CTX_set_options(Ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  }

  [[noreturn]] static void Die(const char* what) {
    std::fprintf(stderr, "rtc: cannot make the DTLS %s\n", what);
    std::abort();
  }
};

const Identity& GetIdentity() {
  static Identity* id = new Identity();
  return *id;
}

// Handshake retransmissions start at 100 ms (not OpenSSL's 1 s): the first flight
// is often dropped while ICE is still settling.
unsigned int TimerCallback(SSL*, unsigned int previousUs) {
  if (previousUs == 0) return 100000;
  return previousUs >= 1600000 ? 3000000 : previousUs * 2;
}

// Outgoing records go straight to the owner's send function, one datagram per
// write, so that handshake flights keep their datagram boundaries.
int BioWrite(BIO* bio, const char* data, int len) {
  auto* send = static_cast<Dtls::SendFn*>(BIO_get_data(bio));
  if (send && *send && len > 0)
    (*send)(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

BIO_METHOD* PacketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veltrane packets");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::string SslErrors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace

const std::string& LocalFingerprint() {
  return GetIdentity().Fingerprint;
}

Dtls::Dtls(bool client, std::string remoteFingerprint, SendFn send)
    : client_(client), remoteFingerprint_(std::move(remoteFingerprint)), send_(std::move(send)) {
  ssl_ = SSL_new(GetIdentity().Ctx);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(PacketBioMethod());
  BIO_set_data(wbio, &send_);
  BIO_set_mem_eof_return(rbio, -1);
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_mtu(ssl_, kMtu);
  DTLS_set_link_mtu(ssl_, kMtu);
  DTLS_set_timer_cb(ssl_, TimerCallback);
  if (client_) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

Dtls::~Dtls() {
  SSL_free(ssl_);
}

base::Status Dtls::stepLocked() {
  if (connected_ || failed_) return base::Ok();
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    X509* peer = SSL_get1_peer_certificate(ssl_);
    std::string got = peer ? FingerprintOf(peer) : "";
    X509_free(peer);
    if (got.empty() || got != remoteFingerprint_) {
      failed_ = true;
      return base::Fail("rtc: the peer's DTLS certificate does not match its fingerprint");
    }
    connected_ = true;
    return base::Ok();
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return base::Ok();
  failed_ = true;
  return base::Fail("rtc: DTLS handshake failed: " + SslErrors());
}

void Dtls::Start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  (void)stepLocked();
}

base::Status Dtls::Receive(const uint8_t* data, size_t len, const DataFn& onData) {
  // The plaintext of every record in the datagram, end to end, and where each
  // ends, in buffers kept per thread so that the steady state allocates nothing
  // (taken out while in use: a nested call would start from empty ones). on_data
  // runs after the lock is released (it may send, which takes the lock again).
  static thread_local std::vector<uint8_t> sparePlain;
  static thread_local std::vector<size_t> spareEnds;
  std::vector<uint8_t> plain = std::move(sparePlain);
  std::vector<size_t> ends = std::move(spareEnds);
  plain.clear();
  ends.clear();
  {
    std::lock_guard lock(mu_);
    if (failed_) return base::Fail("rtc: DTLS failed");
    started_ = true;
    BIO* rbio = SSL_get_rbio(ssl_);
    // Wants more input, or a record that does not authenticate (dropped; DTLS
    // carries on): nothing more in what was written. The read that would only
    // report "nothing left" is skipped.
    auto read = [&]() -> base::Status {
      while (BIO_ctrl_pending(rbio) > 0 || SSL_has_pending(ssl_)) {
        uint8_t buf[16384];
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          plain.insert(plain.end(), buf, buf + n);
          ends.push_back(plain.size());
          continue;
        }
        if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) {
          failed_ = true;
          return base::Fail("rtc: the peer closed DTLS", base::ErrorKind::kClosed);
        }
        break;
      }
      return base::Ok();
    };
    if (!connected_) {
      BIO_write(rbio, data, static_cast<int>(len));
      if (auto st = stepLocked(); !st) return base::Fail(st.error());
      if (!connected_) return base::Ok();
      if (auto st = read(); !st) return base::Fail(st.error());
    } else {
      // One record at a time: the buffer may hold several datagrams that the
      // kernel joined on receive, and the DTLS layer takes at most one record
      // buffer's worth per datagram. Whatever follows the records (a STUN packet
      // joined at the end) is not ours.
      for (size_t at = 0; at < len;) {
        if (data[at] < 20 || data[at] > 63) break;
        size_t n = len - at;
        if (n > kRecordHeader) {
          n = std::min(n, kRecordHeader + (size_t{data[at + 11]} << 8 | data[at + 12]));
        }
        BIO_write(rbio, data + at, static_cast<int>(n));
        if (auto st = read(); !st) return base::Fail(st.error());
        at += n;
      }
    }
  }
  size_t begin = 0;
  for (size_t end : ends) {
    onData(plain.data() + begin, end - begin);
    begin = end;
  }
  sparePlain = std::move(plain);
  spareEnds = std::move(ends);
  return base::Ok();
}

base::Status Dtls::Send(const uint8_t* data, size_t len) {
  std::lock_guard lock(mu_);
  if (!connected_ || failed_) return base::Fail("rtc: DTLS is not connected");
  ERR_clear_error();
  int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n <= 0) return base::Fail("rtc: DTLS write failed: " + SslErrors());
  return base::Ok();
}

void Dtls::HandleTimer() {
  std::lock_guard lock(mu_);
  if (!started_ || connected_ || failed_) return;
  DTLSv1_handle_timeout(ssl_);
}

void Dtls::Close() {
  std::lock_guard lock(mu_);
  if (connected_ && !failed_) {
    SSL_shutdown(ssl_);
  }
  failed_ = true;
}

bool Dtls::Connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

bool Dtls::Failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace veltrane::rtc
