// The connection to the phone: a TCP client to the phone's command port,
// inside TLS with a client certificate when TLS is in use. Everything but the
// stop flag belongs to the pair manager's worker thread.
#pragma once

#include <string>

#include <openssl/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

enum trans_type : int32_t {
  TRANS_TYPE_TCP = 0,
  TRANS_TYPE_TLS = 1,
};

// Results of the link's operations; a successful send or read returns the
// byte count instead.
enum link_result : int {
  LINK_OK = 0,
  LINK_ERR = -1,
  LINK_ERR_TLS = -2,      // the handshake failed with a TLS protocol error
  LINK_ERR_TIMEOUT = -3,  // no TCP connection, or a handshake that stalled
  LINK_ERR_STOPPED = -4,  // the stop flag ended the connection attempt
  LINK_ERR_RETRY = -5,    // nothing can go on yet; try again later
  LINK_ERR_VERIFY = -6,   // the phone's certificate is missing or not trusted
  LINK_ERR_CLOSED = -7,   // the peer closed the connection or the socket failed
  LINK_ERR_SSL = -8,      // any other TLS failure
};

// Direction of the TLS call that ssl_wait_io classifies.
enum ssl_io_dir { SSL_IO_READ = 0, SSL_IO_WRITE = 1 };

// The phone's command port, unless a test sets another.
inline constexpr uint16_t kPhoneLinkDefaultPort = 7063;
// Size of the buffer that phone_link_read and phone_link_recv fill.
inline constexpr size_t kPhoneLinkReadSize = 20480;

// The credentials, provisioned in the data folder and only ever read: the CA
// the phone's certificate must chain to, the PC's client certificate (PEM,
// may start with a text dump), its encrypted private key, and the key's pass
// phrase (the first line of the pass file; its line end is not part of it).
inline constexpr const char* kPhoneLinkCaFile = "CorvaneCA.cer";
inline constexpr const char* kPhoneLinkCertFile = "Corvane_Pleq_Connector.cer";
inline constexpr const char* kPhoneLinkKeyFile = "Corvane_Pleq_Connector.key";
inline constexpr const char* kPhoneLinkPassFile = "Corvane_Pleq_Connector.pass";

struct phone_link {
  SSL* ssl = nullptr;          // from the handshake until the link is closed
  SSL_CTX* ssl_ctx = nullptr;  // built for each connection attempt with TLS
  int32_t trans_type = TRANS_TYPE_TCP;
  int sock = -1;  // -1: no socket
  // 1 asks a running connection attempt to give up and forbids connecting on
  // demand; written from other threads.
  std::atomic<int32_t> stop{0};
  // 1 after a failed reconnection: sends no longer connect on demand.
  int32_t no_auto_connect = 0;
  uint32_t phone_ip = 0;  // host byte order
};

// The start-of-pairing reset: closes whatever is open, clears every field and
// sets the transport.
void phone_link_reset(phone_link* link, int32_t trans_type);

inline bool phone_link_has_socket(const phone_link* link) { return link->sock >= 0; }

// Sends len bytes, connecting on demand. The byte count, or a link_result.
int phone_link_send(size_t len, phone_link* link, const void* data);

// TCP connection to phone_ip (host byte order) and, with TLS, the handshake
// and the check of the phone's certificate. LINK_OK, or a failure after which
// the link is closed.
int phone_link_connect(phone_link* link, uint32_t phone_ip);

// Creates the TCP socket and, with TLS, the TLS context. 0, or -1 with the
// link closed.
int phone_link_create_socket(phone_link* link);

// Builds the TLS context from the credentials in the data folder; 0 or -1.
int phone_link_ssl_ctx_init(phone_link* link);
// The first TLS credential file in the data folder that cannot be read (its
// full path), or "" when all of them can: without them TLS cannot work.
std::string phone_link_missing_credential();

// The TLS handshake on the connected socket and the check of the phone's
// certificate. LINK_OK or a failure; the caller closes the link.
int phone_link_ssl_connect(phone_link* link);

// One TLS read into buf (kPhoneLinkReadSize bytes): the byte count, or a
// link_result (LINK_ERR_RETRY when nothing complete has arrived yet).
int phone_link_read(phone_link* link, void* buf);

// One TLS write of all len bytes: len, or a link_result.
int phone_link_write(phone_link* link, const void* data, size_t len);

// One read from the link as it is in use, TLS or plain, into buf
// (kPhoneLinkReadSize bytes): the byte count, LINK_ERR_RETRY when nothing
// has arrived yet, LINK_ERR_CLOSED when the phone ended the connection, or
// another link_result.
int phone_link_recv(phone_link* link, void* buf);

// Classifies the failed TLS call that returned ret and, when the call only
// has to be repeated, waits up to 100 ms for the socket (LINK_ERR_RETRY).
int ssl_wait_io(phone_link* link, int ret, int direction);

// Closes TLS (one close notification, not waited for), the context and the
// socket. Returns 0.
int phone_link_close(phone_link* link);

// Peer-verification callback of the TLS context.
int verify_callback(int preverify_ok, X509_STORE_CTX* store);

// Log a TLS failure class (an SSL_ERROR_* value) with the error queue's
// reason, or a verification result.
void print_ssl_error(int ssl_class);
void print_verify_error(long result);

// The port connections go to; tests point it at their own peer.
void phone_link_set_port(uint16_t port);
uint16_t phone_link_port();
