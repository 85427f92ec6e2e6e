// Starts the loopback test appliance (spark_appliance.py) for one test: its pairing code goes in on
// standard input, its behaviour is steered over its control endpoint.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "util/json.h"

namespace sw::test {

class SparkApplianceHost {
 public:
  explicit SparkApplianceHost(const std::string& pairing_code);
  ~SparkApplianceHost();
  SparkApplianceHost(const SparkApplianceHost&) = delete;
  SparkApplianceHost& operator=(const SparkApplianceHost&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Merges `change` into the appliance's behaviour ({"reset": true} first restores the defaults).
  void control(const Json& change) const;
  std::vector<std::string> requests() const;
  // How many requests the appliance has received whose line is `line` (as requests() writes them,
  // "POST /v1/pair"); a request is counted when it arrives, before any delay it is steered to.
  std::size_t received(const std::string& line) const;
  // Waits (a minute at most) until more than `before` such requests have arrived.
  bool wait_for_request(const std::string& line, std::size_t before = 0) const;

 private:
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace sw::test
