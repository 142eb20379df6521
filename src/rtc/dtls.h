// DTLS 1.2 over packets: the certificate of this process and one DTLS endpoint
// that encrypts and decrypts through memory buffers, so that the packets can
// travel over ICE. The peer's certificate is checked against the fingerprint from
// its session description, never against a certificate authority.
//
// Thread-safety: every method of Dtls takes its lock; the send callback is called
// with the lock held (it must not call back into this object) so that packets
// leave in the order they were made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;  // NOLINT(readability-identifier-naming): OpenSSL's name

namespace veltrane::rtc {

// The sha-256 fingerprint of this process's certificate ("AB:CD:...").
const std::string& LocalFingerprint();

class Dtls {
 public:
  using SendFn = std::function<void(const uint8_t* data, size_t len)>;
  using DataFn = std::function<void(const uint8_t* data, size_t len)>;

  // client: this side starts the handshake (the "active" role).
  Dtls(bool client, std::string remoteFingerprint, SendFn send);
  ~Dtls();
  Dtls(const Dtls&) = delete;
  Dtls& operator=(const Dtls&) = delete;

  // Starts the handshake (a client sends its first flight).
  void Start();
  // Feeds what one read of the socket gave: one datagram, or once connected also
  // several joined end to end (only whole DTLS records are taken; what follows
  // them is not ours). Application data is handed to on_data, a record at a time
  // and in order (with the lock released). Returns an error when the handshake failed or the peer's
  // certificate does not match the fingerprint.
  base::Status Receive(const uint8_t* data, size_t len, const DataFn& onData);
  // Encrypts one message as one record. Fails before the handshake has finished.
  base::Status Send(const uint8_t* data, size_t len);
  // Retransmits a lost handshake flight when its timer has run out.
  void HandleTimer();
  // Sends close_notify.
  void Close();

  bool Connected() const;
  bool Failed() const;

 private:
  base::Status stepLocked();

  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  bool client_;
  std::string remoteFingerprint_;
  SendFn send_;
  bool started_ = false;
  bool connected_ = false;
  bool failed_ = false;
};

}  // namespace veltrane::rtc
