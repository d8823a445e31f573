// Background writing of audit entries: one writer thread behind a bounded
// queue, so a burst of moderating actions never multiplies threads and never
// makes a request wait for the database.
#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "database/queries/audit.h"

namespace zerv {

// Details of an audit entry: written as a JSON object with keys ascending.
using AuditDetails = std::map<std::string, boost::json::value>;

// The details text stored with an entry: the object with its keys ascending,
// or "{}" when there are none.
std::string auditDetailsText(const std::optional<AuditDetails>& details);

class AuditWriter {
 public:
  struct Entry {
    std::string actorID;
    std::string action;
    std::string targetType;
    std::string targetID;
    std::optional<AuditDetails> details;
  };

  static constexpr size_t kDefaultCapacity = 4096;

  explicit AuditWriter(const AuditLogQueries& queries, size_t capacity = kDefaultCapacity);
  // Writes whatever is still queued, then stops the thread.
  ~AuditWriter();
  AuditWriter(const AuditWriter&) = delete;
  AuditWriter& operator=(const AuditWriter&) = delete;

  // Queues the entry. When the queue is full the caller writes it itself, so
  // entries are neither dropped nor handed to extra threads.
  void submit(Entry e);
  // Waits until nothing is queued or being written (entries submitted before
  // the call are then stored, or their failure logged).
  void flush();

 private:
  void run();
  void write(Entry& e) const;

  const AuditLogQueries& queries_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;  // writer: work arrived or stopping
  std::condition_variable idle_;  // flush: nothing queued or in progress
  std::deque<Entry> queue_;
  size_t inFlight_ = 0;  // taken from the queue, not yet written
  bool stopping_ = false;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zerv
