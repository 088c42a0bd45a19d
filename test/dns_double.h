// A scripted DNS server on a loopback port, UDP and TCP, for the answers a real server will not give:
// silence, replies to other questions, failure codes, truncation, odd record orders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::test {

class DnsDouble {
 public:
  enum class Behaviour {
    kAnswer,         // reply with `records`, the response code and the question asked
    kSilent,         // read every query and never reply
    kWrongQuestion,  // reply with the query's id, but to the question "decoy.invalid." of the same type
    kWrongId,        // reply to the question, but with another id
    kTruncate,       // over UDP a reply with the TC bit and no records; over TCP the full reply
  };
  struct Reply {
    Behaviour behaviour = Behaviour::kAnswer;
    int rcode = 0;
    // Answer records as zone-file lines, sent in this order for every question, whatever it asks:
    // "_did.example.test. 300 IN URI 1 0 \"did:web:example.test\"".
    std::vector<std::string> records;
    // Before the real reply, send one that answers another question (as a forger would).
    bool decoy_first = false;
  };
  // What one query asked, as the double read it.
  struct Seen {
    std::string name;
    std::uint16_t type = 0;
    bool recursion_desired = false;
    bool edns = false;
    bool dnssec_ok = false;
    std::uint16_t udp_payload = 0;
    bool tcp = false;
  };

  // Listens on `host` ("127.0.0.1" or "::1") on a port the kernel picks, the same for UDP and TCP.
  explicit DnsDouble(std::string_view host = "127.0.0.1");
  ~DnsDouble();
  DnsDouble(const DnsDouble&) = delete;
  DnsDouble& operator=(const DnsDouble&) = delete;

  void SetReply(Reply reply);
  // Address is "127.0.0.1:<port>" or "[::1]:<port>".
  std::string Address() const;
  int Port() const { return port_; }
  std::vector<Seen> Queries() const;

 private:
  void Serve();
  void HandleUDP();
  void HandleTCP();
  // Replies gives the wire messages to send for one query, in order (none when silent).
  std::vector<std::vector<std::uint8_t>> Replies(const std::vector<std::uint8_t>& query, bool tcp);

  std::string host_;
  int port_ = 0;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_fd_ = -1;
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<Seen> seen_;
  std::jthread thread_;
};

}  // namespace quorvane::test
