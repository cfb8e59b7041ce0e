#include "pairing/phone_link.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/regular_file.h"
#include "common/paths.h"
#include "platform/net.h"

namespace {

std::atomic<uint16_t> g_port{kPhoneLinkDefaultPort};

// TCP connection: up to 31 waits of 100 ms for the socket to turn writable.
constexpr int kConnectWaits = 31;
constexpr int kConnectWaitMs = 100;
// Handshake: up to 40 pauses of 50 ms while it waits for the socket.
constexpr int kHandshakePauses = 40;
constexpr int kHandshakePauseMs = 50;
// A TLS read or write that cannot go on waits this long for the socket.
constexpr int kIoWaitMs = 100;
// A send whose bytes the phone does not take gives up after this many waits
// of kIoWaitMs, so a stalled phone cannot hold the worker for good.
constexpr int kSendWaits = 30;
// Reads repeated while decrypted bytes are pending.
constexpr int kReadRepeats = 8;
// Verification: certificates deeper than this are refused.
constexpr int kMaxChainDepth = 10;
constexpr int kVerifyDepth = 11;

// The longest pass phrase a PEM key can be read with.
constexpr size_t kPassPhraseMax = 1023;

struct PassPhrase {
  char text[kPassPhraseMax + 1] = {};
  ~PassPhrase() { OPENSSL_cleanse(text, sizeof text); }
};

// Reads the first line of the pass file; false when it is missing, empty or
// longer than a pass phrase may be. Only this buffer ever holds the text.
// Credential files are small; anything larger is not one.
constexpr uint64_t kCredentialMaxBytes = 1 << 20;
constexpr const char* kCredential = "credential file";
constexpr const char* kNoTls = "no TLS with the phone";

// Opens a credential file only when it is a regular file: a FIFO in its
// place must not hold the pair manager's worker (and with it the exit).
int OpenCredential(const std::string& path) {
  file_refusal why;
  const int fd = open_regular_file(path, kCredentialMaxBytes, &why);
  if (fd < 0) say_file_refusal(kCredential, path, why, kCredentialMaxBytes, kNoTls);
  return fd;
}

// False when a credential file is there but not one that may be read (a
// FIFO, a folder, a device, a huge file); a missing one is left to the
// reader that needs it, which says which one it missed.
bool NoCredentialRefused(const std::string& dir) {
  for (const char* name : {kPhoneLinkCertFile, kPhoneLinkKeyFile, kPhoneLinkPassFile, kPhoneLinkCaFile}) {
    const std::string path = dir + name;
    file_refusal why;
    const int fd = open_regular_file(path, kCredentialMaxBytes, &why);
    if (fd >= 0) {
      close(fd);
    } else if (why != file_refusal::missing) {
      say_file_refusal(kCredential, path, why, kCredentialMaxBytes, kNoTls);
      return false;
    }
  }
  return true;
}

bool ReadPassPhrase(const std::string& path, PassPhrase& out) {
  int fd = OpenCredential(path);
  if (fd < 0) return false;
  size_t have = 0;
  bool line_end = false;
  while (have < kPassPhraseMax && !line_end) {
    ssize_t n = read(fd, out.text + have, kPassPhraseMax - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line_end = memchr(out.text + have, '\n', static_cast<size_t>(n)) != nullptr;
    have += static_cast<size_t>(n);
  }
  close(fd);
  char* end = static_cast<char*>(memchr(out.text, '\n', have));
  if (!end) {
    if (have == kPassPhraseMax) return false;  // no line end within the limit
    end = out.text + have;
  }
  if (end > out.text && end[-1] == '\r') --end;
  OPENSSL_cleanse(end, sizeof out.text - static_cast<size_t>(end - out.text));
  return end != out.text;
}

// The password callback of the key reader: hands over the pass phrase given
// as its data and never asks on a terminal.
int PassPhraseCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  if (!userdata || size <= 0) return -1;
  const char* pass = static_cast<const char*>(userdata);
  size_t len = strnlen(pass, static_cast<size_t>(size));
  if (len >= static_cast<size_t>(size)) return -1;
  memcpy(buf, pass, len);
  return static_cast<int>(len);
}

// OpenSSL 3 reports a peer that closed without a close notification as a
// protocol error; for the link it is a lost connection.
bool IsUnexpectedEof() {
  unsigned long err = ERR_peek_last_error();
  return ERR_GET_LIB(err) == ERR_LIB_SSL && ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

const char* OrEmpty(const char* s) { return s ? s : ""; }

int Fail(phone_link* link, int result) {
  phone_link_close(link);
  return result;
}

// A fresh non-blocking socket in place of one whose connection attempt
// failed; false when it cannot be had.
bool ReplaceSocket(phone_link* link) {
  platform::CloseSocket(link->sock);
  link->sock = platform::TcpSocket();
  return link->sock >= 0 && platform::SetNonBlocking(link->sock) == 0 &&
         platform::SetTcpNoDelay(link->sock) == 0;
}

bool Stopped(const phone_link* link) { return link->stop.load(std::memory_order_relaxed) != 0; }

}  // namespace

void phone_link_set_port(uint16_t port) { g_port.store(port, std::memory_order_relaxed); }

uint16_t phone_link_port() { return g_port.load(std::memory_order_relaxed); }

void phone_link_reset(phone_link* link, int32_t trans_type) {
  phone_link_close(link);
  link->stop.store(0, std::memory_order_relaxed);
  link->no_auto_connect = 0;
  link->phone_ip = 0;
  link->trans_type = trans_type;
}

int phone_link_send(size_t len, phone_link* link, const void* data) {
  if (!data || len == 0 || len > INT_MAX) return LINK_ERR;
  if (link->no_auto_connect == 0 && !phone_link_has_socket(link)) {
    if (Stopped(link)) return LINK_ERR;
    int ret = phone_link_create_socket(link);
    if (ret != 0) return ret;
    ret = phone_link_connect(link, link->phone_ip);
    if (ret != 0) return ret;
  }
  if (link->trans_type == TRANS_TYPE_TLS) return phone_link_write(link, data, len);
  if (!phone_link_has_socket(link)) return LINK_ERR;
  ssize_t sent = platform::SendAll(link->sock, data, len, kSendWaits, kIoWaitMs);
  return sent < 0 ? LINK_ERR : static_cast<int>(sent);
}

int phone_link_create_socket(phone_link* link) {
  platform::IgnoreSigpipe();
  link->sock = platform::TcpSocket();
  if (link->sock < 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Create socket fail\n");
    return Fail(link, LINK_ERR);
  }
  // Credentials that cannot be used are a TLS failure like a refused
  // handshake: the caller may go back to plain TCP.
  if (link->trans_type == TRANS_TYPE_TLS && phone_link_ssl_ctx_init(link) != 0) {
    return Fail(link, LINK_ERR_TLS);
  }
  return 0;
}

std::string phone_link_missing_credential() {
  const std::string dir = GetAppDataDir();
  if (dir.empty()) return kPhoneLinkCertFile;
  for (const char* name : {kPhoneLinkCertFile, kPhoneLinkKeyFile, kPhoneLinkPassFile, kPhoneLinkCaFile}) {
    const std::string path = dir + name;
    const int fd = OpenCredential(path);
    if (fd < 0) return path;
    close(fd);
  }
  return "";
}

int phone_link_ssl_ctx_init(phone_link* link) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    log_print(LOG_FILE_APP, LOG_INFO, "SSL_CTX_new error.\n");
    return -1;
  }
  // A TLS 1.0 phone signs its handshake with MD5 and SHA-1, which OpenSSL 3
  // accepts only at security level 0; a phone that can do better still gets
  // the best protocol both sides have.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);

  // Without a data folder there is nowhere to read the credentials from:
  // never fall back to files relative to the working directory.
  const std::string dir = GetAppDataDir();
  const std::string cert = dir + kPhoneLinkCertFile;
  const std::string key = dir + kPhoneLinkKeyFile;
  const std::string pass_file = dir + kPhoneLinkPassFile;
  const std::string ca = dir + kPhoneLinkCaFile;

  // OpenSSL opens the files by name and would wait for ever on a FIFO:
  // each is checked to be a regular file first.
  const bool regular = !dir.empty() && NoCredentialRefused(dir);
  if (!regular || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
    log_print(LOG_FILE_APP, LOG_ERR, "Couldn't read pleq certificate file!\n");
    SSL_CTX_free(ctx);
    return -1;
  }

  // The key is decoded here rather than by the context, so that a key that
  // does not fit the certificate is told apart from one that cannot be read.
  EVP_PKEY* pkey = nullptr;
  {
    PassPhrase pass;
    if (!ReadPassPhrase(pass_file, pass)) {
      log_print(LOG_FILE_APP, LOG_ERR, "Couldn't read pleq pass phrase file\n");
    } else if (BIO* in = BIO_new_file(key.c_str(), "r")) {
      pkey = PEM_read_bio_PrivateKey(in, nullptr, PassPhraseCallback, pass.text);
      BIO_free(in);
    }
  }  // the pass phrase is wiped here
  if (!pkey) {
    log_print(LOG_FILE_APP, LOG_ERR, "Couldn't read pleq pkey file\n");
    SSL_CTX_free(ctx);
    return -1;
  }
  const bool key_taken = SSL_CTX_use_PrivateKey(ctx, pkey) == 1;
  EVP_PKEY_free(pkey);
  if (!key_taken || SSL_CTX_check_private_key(ctx) != 1) {
    log_print(LOG_FILE_APP, LOG_ERR, "Private key does not match the certificate public key!\n");
    SSL_CTX_free(ctx);
    return -1;
  }
  if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
    log_print(LOG_FILE_APP, LOG_ERR, "Couldn't read CA list\n");
    SSL_CTX_free(ctx);
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
  SSL_CTX_set_verify_depth(ctx, kVerifyDepth);
  ERR_clear_error();
  link->ssl_ctx = ctx;
  return 0;
}

int phone_link_connect(phone_link* link, uint32_t phone_ip) {
  if (platform::SetNonBlocking(link->sock) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Connect to phone socket set FIONBIO fail\n");
    return Fail(link, LINK_ERR);
  }
  if (platform::SetTcpNoDelay(link->sock) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "set TCP_NODELAY falied\n");
    return Fail(link, LINK_ERR);
  }
  const uint16_t port = phone_link_port();
  log_print(LOG_FILE_APP, LOG_INFO, "pleq start connect phone, addr:%s\n",
            platform::Ipv4Text(phone_ip).c_str());
  platform::ConnectStart start = platform::StartConnect(link->sock, phone_ip, port);
  if (start == platform::kConnectFailed) {
    log_print(LOG_FILE_APP, LOG_ERR, "Connect to phone fail, err:%d\n", errno);
    return Fail(link, LINK_ERR);
  }
  if (start == platform::kConnectPending) {
    if (Stopped(link)) return Fail(link, LINK_ERR_STOPPED);
    for (int wait = 1;; ++wait) {
      const auto slot_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
      platform::FdWaitResult w = platform::WaitFd(link->sock, POLLOUT, kConnectWaitMs, &link->stop);
      if (w == platform::kFdWaitStopped) return Fail(link, LINK_ERR_STOPPED);
      if (w == platform::kFdWaitError) {
        log_print(LOG_FILE_APP, LOG_ERR, "Connect to phone fail\n");
        return Fail(link, LINK_ERR);
      }
      bool attempt_failed = false;
      if (w == platform::kFdWaitReady) {
        if (platform::ConnectError(link->sock) == 0) break;
        // Refused or unreachable: the phone may just not be listening yet.
        // The rest of this wait is waited out, then a new attempt starts, so
        // such a phone is given the same 3.1 s as a silent one.
        attempt_failed = true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        slot_end - std::chrono::steady_clock::now()).count();
        if (left > 0 && platform::SleepUnlessStopped(static_cast<int>(left), &link->stop)) {
          return Fail(link, LINK_ERR_STOPPED);
        }
      }
      if (wait == kConnectWaits) return Fail(link, LINK_ERR_TIMEOUT);
      // An attempt still in progress goes on by itself (the kernel repeats
      // its SYN); one that failed is started again on a fresh socket.
      if (attempt_failed) {
        if (!ReplaceSocket(link)) {
          log_print(LOG_FILE_APP, LOG_ERR, "Connect to phone fail\n");
          return Fail(link, LINK_ERR);
        }
        if (platform::StartConnect(link->sock, phone_ip, port) == platform::kConnectDone) break;
      }
      if (Stopped(link)) return Fail(link, LINK_ERR_STOPPED);
    }
  }
  if (Stopped(link)) return Fail(link, LINK_ERR_STOPPED);
  if (link->trans_type == TRANS_TYPE_TLS) {
    int ret = phone_link_ssl_connect(link);
    if (ret != LINK_OK) return Fail(link, ret);
  }
  return LINK_OK;
}

int phone_link_ssl_connect(phone_link* link) {
  ERR_clear_error();
  link->ssl = SSL_new(link->ssl_ctx);
  if (!link->ssl) {
    log_print(LOG_FILE_APP, LOG_ERR, "SSL_new error.\n");
    return LINK_ERR;
  }
  if (SSL_set_fd(link->ssl, link->sock) != 1) {
    log_print(LOG_FILE_APP, LOG_ERR, "add SSL to tcp socket failed:%s\n",
              OrEmpty(ERR_reason_error_string(ERR_get_error())));
    return LINK_ERR;
  }
  SSL_set_connect_state(link->ssl);
  BIO* bio = BIO_new_socket(link->sock, BIO_NOCLOSE);
  if (!bio) {
    log_print(LOG_FILE_APP, LOG_ERR, "BIO_new_socket error\n");
    return LINK_ERR;
  }
  SSL_set_bio(link->ssl, bio, bio);

  int pauses = 0;
  for (;;) {
    ERR_clear_error();
    int ret = SSL_connect(link->ssl);
    int ssl_class = SSL_get_error(link->ssl, ret);
    if (ssl_class == SSL_ERROR_NONE) break;
    if (ssl_class == SSL_ERROR_WANT_READ || ssl_class == SSL_ERROR_WANT_WRITE) {
      if (++pauses > kHandshakePauses) {
        log_print(LOG_FILE_APP, LOG_ERR, "SSL_connect timeout\n");
        return LINK_ERR_TIMEOUT;
      }
      short events = ssl_class == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (platform::WaitFd(link->sock, events, kHandshakePauseMs, &link->stop) == platform::kFdWaitStopped) {
        return LINK_ERR_STOPPED;
      }
      if (SSL_is_init_finished(link->ssl)) break;
      continue;
    }
    if (ssl_class == SSL_ERROR_SYSCALL || (ssl_class == SSL_ERROR_SSL && IsUnexpectedEof())) {
      log_print(LOG_FILE_APP, LOG_ERR, "socket closed, may be cert verify failed by peer.\n");
      return LINK_ERR_CLOSED;
    }
    if (ssl_class == SSL_ERROR_SSL) return LINK_ERR_TLS;
    print_ssl_error(ssl_class);
    return LINK_ERR_SSL;
  }
  if (!SSL_is_init_finished(link->ssl)) {
    log_print(LOG_FILE_APP, LOG_ERR, "SSL_is_init_finished failed\n");
    return LINK_ERR;
  }
  log_print(LOG_FILE_APP, LOG_INFO, "SSL_connect success\n");
  // Nothing goes to the phone before this check has passed.
  long result = SSL_get_verify_result(link->ssl);
  if (!SSL_get0_peer_certificate(link->ssl) || result != X509_V_OK) {
    print_verify_error(result);
    log_print(LOG_FILE_APP, LOG_ERR, "Failed to verify remote certificate\n");
    return LINK_ERR_VERIFY;
  }
  return LINK_OK;
}

int phone_link_write(phone_link* link, const void* data, size_t len) {
  if (!link->ssl || !data || len == 0 || len > INT_MAX) return LINK_ERR;
  SSL_set_mode(link->ssl, SSL_MODE_AUTO_RETRY);
  for (int waits = 0;;) {
    ERR_clear_error();
    int n = SSL_write(link->ssl, data, static_cast<int>(len));
    if (n > 0) return n;
    int ret = ssl_wait_io(link, n, SSL_IO_WRITE);
    if (ret != LINK_ERR_RETRY || ++waits >= kSendWaits) return ret;
  }
}

int phone_link_read(phone_link* link, void* buf) {
  if (!link->ssl || !buf) return LINK_ERR;
  for (int repeats = 0;; ++repeats) {
    ERR_clear_error();
    int n = SSL_read(link->ssl, buf, static_cast<int>(kPhoneLinkReadSize));
    if (n > 0) return n;
    int ret = ssl_wait_io(link, n, SSL_IO_READ);
    if (ret != LINK_ERR_RETRY || SSL_pending(link->ssl) <= 0 || repeats >= kReadRepeats) return ret;
  }
}

int phone_link_recv(phone_link* link, void* buf) {
  if (link->trans_type == TRANS_TYPE_TLS) return phone_link_read(link, buf);
  if (!phone_link_has_socket(link) || !buf) return LINK_ERR;
  ssize_t n = platform::RecvSome(link->sock, buf, kPhoneLinkReadSize);
  if (n > 0) return static_cast<int>(n);
  if (n == platform::kRecvNothingYet) return LINK_ERR_RETRY;
  if (n == platform::kRecvClosed) return LINK_ERR_CLOSED;
  return LINK_ERR;
}

int ssl_wait_io(phone_link* link, int ret, int direction) {
  int ssl_class = SSL_get_error(link->ssl, ret);
  switch (ssl_class) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE: {
      // Wait for what the library is missing; a read can need a write too.
      short events = direction == SSL_IO_READ ? POLLIN : POLLOUT;
      if (ssl_class == SSL_ERROR_WANT_READ) events = POLLIN;
      if (ssl_class == SSL_ERROR_WANT_WRITE) events = POLLOUT;
      platform::WaitFd(link->sock, events, kIoWaitMs);
      return LINK_ERR_RETRY;
    }
    case SSL_ERROR_SSL:
      if (IsUnexpectedEof()) {
        log_print(LOG_FILE_APP, LOG_WARN, "The connect socket maybe closed\n");
        return LINK_ERR_CLOSED;
      }
      print_ssl_error(ssl_class);
      return LINK_ERR_SSL;
    case SSL_ERROR_SYSCALL:
    case SSL_ERROR_ZERO_RETURN:
      log_print(LOG_FILE_APP, LOG_WARN, "The connect socket maybe closed\n");
      return LINK_ERR_CLOSED;
    default:
      print_ssl_error(ssl_class);
      return LINK_ERR_SSL;
  }
}

int phone_link_close(phone_link* link) {
  if (link->ssl) {
    // One close notification, only on a connection that got through its
    // handshake; the phone's answer is not waited for.
    if (SSL_is_init_finished(link->ssl)) SSL_shutdown(link->ssl);
    SSL_free(link->ssl);
    link->ssl = nullptr;
  }
  if (link->ssl_ctx) {
    SSL_CTX_free(link->ssl_ctx);
    link->ssl_ctx = nullptr;
  }
  platform::CloseSocket(link->sock);
  ERR_clear_error();
  return 0;
}

int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  char subject[256] = {};
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  if (cert) X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  // The phone's text: whatever the library left unescaped stays on one line.
  const std::string shown = log_escape(subject);
  if (depth > kMaxChainDepth) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_CHAIN_TOO_LONG);
    log_print(LOG_FILE_APP, LOG_ERR, "verify error:num=%d:%s:depth=%d:%s\n", X509_V_ERR_CERT_CHAIN_TOO_LONG,
              X509_verify_cert_error_string(X509_V_ERR_CERT_CHAIN_TOO_LONG), depth, shown.c_str());
  } else if (preverify_ok) {
    log_print(LOG_FILE_APP, LOG_INFO, "depth=%d:%s\n", depth, shown.c_str());
  } else {
    int err = X509_STORE_CTX_get_error(store);
    log_print(LOG_FILE_APP, LOG_ERR, "verify error:num=%d:%s:depth=%d:%s\n", err,
              X509_verify_cert_error_string(err), depth, shown.c_str());
  }
  // The handshake always goes on; its verification result is judged once it
  // is done, before anything is sent.
  return 1;
}

void print_ssl_error(int ssl_class) {
  const int sys_errno = errno;
  if (ssl_class == SSL_ERROR_SYSCALL) {
    char text[128];
    log_print(LOG_FILE_APP, LOG_ERR, "SSL ERROR SYSCALL %s\n", strerror_r(sys_errno, text, sizeof text));
  } else {
    const char* line = "SSL problem\n";
    switch (ssl_class) {
      case SSL_ERROR_NONE: line = "SSL ERROR NONE - OK\n"; break;
      case SSL_ERROR_SSL: line = "SSL ERROR\n"; break;
      case SSL_ERROR_WANT_READ: line = "SSL want read\n"; break;
      case SSL_ERROR_WANT_WRITE: line = "SSL want write\n"; break;
      case SSL_ERROR_ZERO_RETURN: line = "SSL ERROR ZERO RETURN - SHUTDOWN\n"; break;
      default: break;
    }
    log_print(LOG_FILE_APP, LOG_ERR, "%s", line);
  }
  const char* func = nullptr;
  unsigned long err = ERR_get_error_all(nullptr, nullptr, &func, nullptr, nullptr);
  if (err != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "%s in %s %s\n", OrEmpty(ERR_reason_error_string(err)),
              OrEmpty(ERR_lib_error_string(err)), OrEmpty(func));
  }
}

void print_verify_error(long result) {
  const bool known = (result >= X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT && result <= X509_V_ERR_KEYUSAGE_NO_CERTSIGN) ||
                     result == X509_V_ERR_APPLICATION_VERIFICATION;
  char text[64];
  snprintf(text, sizeof text, "%s", known ? X509_verify_cert_error_string(result) : "unknown errror");
  log_print(LOG_FILE_APP, LOG_INFO, "verification failure: %s\n", text);
}
