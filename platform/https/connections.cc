#include "platform/https/connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvane::https {
namespace {

void ForgetConnection(void* parent, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  if (ptr != nullptr) {
    static_cast<ConnectionSet*>(ptr)->Remove(static_cast<const SSL*>(parent));
  }
}

// The SSL object's slot that holds its ConnectionSet once it is recorded; freeing the object forgets it.
int SlotIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &ForgetConnection);
  return index;
}

void OnInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) {
    return;
  }
  auto* s = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(s, SlotIndex()) != nullptr) {
    return;  // already recorded (a later handshake message of the same connection)
  }
  auto* conns = static_cast<ConnectionSet*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  const int fd = SSL_get_fd(ssl);
  if (conns == nullptr || fd < 0) {
    return;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (SSL_set_ex_data(s, SlotIndex(), conns) == 1) {
    conns->Add(ssl, fd);
  }
}

}  // namespace

void ConnectionSet::Add(const SSL* ssl, int fd) {
  std::lock_guard lock(mu_);
  if (closing_) {
    ::shutdown(fd, SHUT_RDWR);
  }
  fds_[ssl] = fd;
}

void ConnectionSet::Remove(const SSL* ssl) {
  std::lock_guard lock(mu_);
  fds_.erase(ssl);
}

void ConnectionSet::DropAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (const auto& [ssl, fd] : fds_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

void AttachConnectionSet(SSL_CTX& ctx, ConnectionSet* conns) {
  (void)SlotIndex();
  SSL_CTX_set_app_data(&ctx, conns);
  SSL_CTX_set_info_callback(&ctx, &OnInfo);
}

}  // namespace quorvane::https
