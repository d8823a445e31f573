// The audit helper: entries are stored off the request path and their failures
// only logged, so the action they describe always stays done.
#include "handlers/audit.h"

#include "database/uuid.h"
#include "handlers/deps.h"
#include "util/json.h"
#include "util/log.h"

namespace zerv {

std::string auditDetailsText(const std::optional<AuditDetails>& details) {
  if (!details) return "{}";
  try {
    return toJson(*details);
  } catch (const std::exception&) {
    return "{}";
  }
}

AuditWriter::AuditWriter(const AuditLogQueries& queries, size_t capacity)
    : queries_(queries), capacity_(capacity == 0 ? 1 : capacity), thread_([this] { run(); }) {}

AuditWriter::~AuditWriter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void AuditWriter::submit(Entry e) {
  {
    std::unique_lock lk(mu_);
    if (queue_.size() < capacity_ && !stopping_) {
      queue_.push_back(std::move(e));
      lk.unlock();
      wake_.notify_one();
      return;
    }
  }
  // Full: the database is the bottleneck anyway, so the caller pays for its
  // own entry instead of growing memory or threads without bound.
  write(e);
}

void AuditWriter::flush() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return queue_.empty() && inFlight_ == 0; });
}

void AuditWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    ++inFlight_;
    lk.unlock();
    write(e);
    lk.lock();
    --inFlight_;
    if (queue_.empty() && inFlight_ == 0) idle_.notify_all();
  }
}

void AuditWriter::write(Entry& e) const {
  AuditLogEntry row;
  row.ID = newUUID();
  row.UserID = std::move(e.actorID);
  row.Action = std::move(e.action);
  row.TargetType = std::move(e.targetType);
  row.TargetID = std::move(e.targetID);
  row.Details = auditDetailsText(e.details);
  try {
    if (Status st = queries_.Create(row); !st) logf("audit log error: {}", st.message());
  } catch (const std::exception& ex) {
    // Never let one entry end the writer thread.
    logf("audit log error: {}", ex.what());
  }
}

void Deps::logAudit(const std::string& actorID, std::string action, std::string targetType,
                    std::string targetID, std::optional<AuditDetails> details) {
  AuditBackground.submit(
      {actorID, std::move(action), std::move(targetType), std::move(targetID), std::move(details)});
}

}  // namespace zerv
