/*
 * Accepts client connections, cuts their byte streams into frames and routes each frame to a
 * built-in answer, a raw handler or a registered handler. Poll drives it all: it repeats Pass,
 * which accepts, runs Step on the connections and drops the dead ones, while Step reads bytes and
 * gives a complete frame to Dispatch. The sending methods all end in SendWithHeader, which may be
 * called from inside a handler. The transform, message and read buffers are shared by all
 * connections, whereas the frame reader and the outgoing frame belong to one record, so everything
 * relies on running on a single thread.
 */
#include "ipc/server.h"

#include <errno.h>
#include <poll.h>
#include <sys/random.h>

#include <memory>

#include "base/clock.h"
#include "ipc/frame.h"
#include "ipc/handler_table.h"
#include "ipc/ipc_log.h"
#include "ipc/transform_buffer.h"

namespace kova::ipc {
namespace {

constexpr uint32_t kReadChunkSize = 8192;
constexpr size_t kTokenLength = 32;

// Connection ids are unique within the process and never reused; only the thread that polls
// the servers touches the counter.
uint32_t nextConnectionId = 0;

// Whole milliseconds since `start`, from a clock that counts 10000 ticks per millisecond: a
// difference of 25000 gives 2. A wall clock can be set back, and the unsigned subtraction would
// then wrap to a huge value, so that case answers 0.
uint64_t ElapsedMs(uint64_t start) {
  const uint64_t now = GetWallClockTime();
  return now > start ? (now - start) / 10000 : 0;
}

// 32 characters drawn uniformly from [0-9A-Za-z] with the kernel's random source. Bytes of 248
// and above are rejected, so every character has the same chance (248 = 4 * 62).
std::string MakeToken() {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string token;
  while (token.size() < kTokenLength) {
    unsigned char bytes[64];
    const ssize_t n = getrandom(bytes, sizeof bytes, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secure source there is no token: nobody can be elevated.
      return {};
    }
    // A full draw of 64 bytes leaves 62 usable ones on average, so one round nearly always yields
    // the 32 characters; a short read just loops again. Byte 61 maps to 'z', 62 wraps to '0', and
    // 247, the largest accepted, is 'z' again.
    for (ssize_t i = 0; i < n && token.size() < kTokenLength; ++i) {
      if (bytes[i] < 248) token.push_back(kAlphabet[bytes[i] % 62]);
    }
  }
  return token;
}

class ServerImpl final : public Server {
 public:
  ServerImpl(const char* uri, const char* elevateToken, ConnectionListen* listener)
      : listener_(listener) {
    if (!listener_) {
      listener_ = ConnectionListen::Create(uri);
      ownsListener_ = listener_ != nullptr;
      // From here on a non-zero errorState_ implies a null listener_; HasError depends on that,
      // and no random token is made for such a server.
      if (!listener_) errorState_ = 2;
    }
    if (elevateToken && *elevateToken) {
      token_ = elevateToken;
    } else if (errorState_ == 0) {
      token_ = MakeToken();
    }
  }

  ~ServerImpl() override {
    // Connections go back through the listener, so this must happen before an owned listener is
    // deleted.
    for (auto& record : records_) {
      if (listener_) listener_->Release(record->connection);
    }
    records_.clear();
    if (ownsListener_) delete listener_;
  }

  // The order matters: listener_ is null when errorState_ is set, and the short circuit keeps it
  // from being dereferenced.
  bool HasError() override { return errorState_ != 0 || listener_->HasError(); }

  void Poll(uint32_t timeoutMs, uint32_t budgetMs) override {
    // The clock is read only if a limit needs it; with both arguments 0 the loop simply runs
    // passes until one is idle.
    const uint64_t start = (timeoutMs || budgetMs) ? GetWallClockTime() : 0;
    for (;;) {
      const bool idle = Pass();
      // Checked between passes only, so a long pass is not interrupted and can overrun the budget.
      if (budgetMs && ElapsedMs(start) >= budgetMs) return;
      if (!idle) continue;
      if (timeoutMs == 0) return;
      // Signed arithmetic lets an overrun come out negative instead of wrapping. With a timeout of
      // 50 and 20 ms gone, the wait is at most 30 ms, so repeated wake-ups do not extend the
      // total.
      const int64_t remaining = int64_t{timeoutMs} - static_cast<int64_t>(ElapsedMs(start));
      if (remaining <= 0) return;
      if (!WaitOnSockets(static_cast<int>(remaining))) return;
    }
  }

  void SetStateCallback(const StateCallback& callback) override { stateCallback_ = callback; }

  uint32_t GetConnectionCount() override { return static_cast<uint32_t>(records_.size()); }

  void GetConnectionIds(std::vector<uint32_t>& out) override {
    out.clear();
    for (const auto& record : records_) out.push_back(record->id);
  }

  SendResult SendWithHeader(uint32_t connectionId, Header& header, const void* data,
                            uint64_t size) override {
    Record* record = Find(connectionId);
    if (!record) return kSendUnknownConnection;
    if (!data) return kSendInvalidData;
    // Checked before the transform runs, so a transform never works for a frame that cannot go.
    if (record->state != kRecordConnected) return kSendNotConnected;
    // The key message goes out untransformed, since the peer cannot undo a transform before it has
    // the key.
    if (transform_ &&
        !(header.service_id() == kIpcServiceId && header.message_id() == kCryptoKeyMessageId)) {
      // The transform works in place on a copy, so the caller's data stays unchanged. The extra
      // room lets the payload grow, and Holds rejects a reported size beyond the buffer before
      // BuildFrame reads that many bytes.
      uint8_t* work = sendBuffer_.Load(data, size, extraBufferSize_);
      if (!work) return kSendInvalidData;
      uint64_t transformed = size;
      transform_(connectionId, work, &transformed, true);
      if (!sendBuffer_.Holds(transformed)) return kSendInvalidData;
      data = work;
      size = transformed;
    }
    if (!BuildFrame(header, data, size, &record->frame)) return kSendInvalidData;
    return record->connection->Send(record->frame.data(), record->frame.size()) == 0
               ? kSendTransportError
               : kSendOk;
  }

  SendResult Send(uint32_t connectionId, uint32_t serviceId, uint32_t messageId,
                  const void* data, uint64_t size, uint32_t requestId) override {
    Header header;
    SetupHeader(header, serviceId, messageId, requestId);
    return SendWithHeader(connectionId, header, data, size);
  }

  SendResult SendMessageWithHeader(uint32_t connectionId, Header& header,
                                   const google::protobuf::MessageLite& message) override {
    // An empty message still passes the null check in SendWithHeader, because a std::string's
    // data() is not null even at size 0.
    if (!message.SerializeToString(&message_)) return kSendInvalidData;
    return SendWithHeader(connectionId, header, message_.data(), message_.size());
  }

  SendResult SendMessage(uint32_t connectionId, uint32_t serviceId, uint32_t messageId,
                         const google::protobuf::MessageLite& message,
                         uint32_t requestId) override {
    Header header;
    SetupHeader(header, serviceId, messageId, requestId);
    return SendMessageWithHeader(connectionId, header, message);
  }

  bool RegisterHandler(uint32_t serviceId, uint32_t messageId, const Handler& handler,
                       uint32_t requiredFlags) override {
    return handlers_.Insert(serviceId, messageId, Entry{handler, requiredFlags});
  }

  void UnregisterHandler(uint32_t serviceId, uint32_t messageId) override {
    handlers_.Erase(serviceId, messageId);
  }

  void SetRawHandler(const RawHandler& rawHandler) override { rawHandler_ = rawHandler; }

  void SetCrypto(const PayloadTransform& transform, const KeyGenerator& keyGenerator,
                 uint64_t extraBufferSize) override {
    transform_ = transform;
    keyGenerator_ = keyGenerator;
    extraBufferSize_ = extraBufferSize;
  }

  uint32_t GetFlags(uint32_t connectionId) override {
    const Record* record = Find(connectionId);
    return record ? record->flags : 0;
  }

  void AddFlags(uint32_t connectionId, uint32_t flags) override {
    if (Record* record = Find(connectionId)) record->flags |= flags;
  }

  bool HasFlags(uint32_t connectionId, uint32_t flags) override {
    const Record* record = Find(connectionId);
    // All requested bits must be set, not just one. Asking for 0 is therefore true for every
    // existing connection and false for an unknown id.
    return record && (record->flags & flags) == flags;
  }

  const char* GetElevateToken() override { return token_.c_str(); }

  void SetReservedCallback(const ReservedCallback& callback) override {
    reservedCallback_ = callback;
  }

 private:
  enum RecordState : uint32_t { kRecordNew = 0, kRecordDropped = 1, kRecordConnected = 2 };

  // Held through unique_ptr, so a Record keeps its address while records_ grows or closes a gap.
  struct Record {
    uint32_t id = 0;
    Connection* connection = nullptr;
    RecordState state = kRecordNew;
    uint32_t flags = 0;
    FrameReader reader;
    std::string frame;
  };

  struct Entry {
    Handler handler;
    uint32_t requiredFlags = 0;
  };

  // What one Step achieved. When `alive` is false Pass drops the connection and ignores `idle`;
  // otherwise `idle` ends the work on this connection for the current pass.
  struct StepResult {
    bool alive;
    bool idle;
  };

  Record* Find(uint32_t connectionId) {
    for (auto& record : records_) {
      if (record->id == connectionId) return record.get();
    }
    return nullptr;
  }

  bool Pass() {
    bool idle = true;
    // One accept per pass, and an accept makes the pass busy, so Poll comes back for the next
    // waiting client unless its budget has run out.
    if (Connection* accepted = listener_ ? listener_->Accept() : nullptr) {
      auto record = std::make_unique<Record>();
      record->id = nextConnectionId++;
      record->connection = accepted;
      records_.push_back(std::move(record));
      idle = false;
    }
    for (size_t i = 0; i < records_.size();) {
      Record* record = records_[i].get();
      bool dropped = false;
      for (;;) {
        // Remembered before Step, which sets the state, so that Connected is reported on the
        // change and not again for later frames. The state is already set when the callback runs,
        // so it can send to the new connection.
        const bool wasConnected = record->state == kRecordConnected;
        const StepResult step = Step(*record);
        if (!step.alive) {
          Drop(i);
          dropped = true;
          break;
        }
        if (step.idle) break;
        idle = false;
        if (!wasConnected && record->state == kRecordConnected && stateCallback_) {
          stateCallback_(Connected, record->id);
        }
      }
      // After a drop the following record has moved into index i, so advancing would skip it.
      if (!dropped) ++i;
    }
    return idle;
  }

  void Drop(size_t index) {
    // The record leaves the list before the callback runs: inside it the id is already unknown,
    // the count is one lower and a send answers kSendUnknownConnection. The local pointer keeps
    // the record alive until its connection has been released.
    std::unique_ptr<Record> record = std::move(records_[index]);
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
    if (stateCallback_) stateCallback_(Disconnected, record->id);
    listener_->Release(record->connection);
  }

  StepResult Step(Record& record) {
    Connection& connection = *record.connection;
    const bool wasConnected = connection.GetState() == kConnectionConnected;
    connection.Update();
    const ConnectionState state = connection.GetState();
    if (state == kConnectionConnecting) return {true, true};
    if (state != kConnectionConnected) return {false, true};
    record.state = kRecordConnected;
    // A connection completed by this very Update returns before reading, as not idle, which lets
    // Pass report Connected ahead of its first frame.
    if (!wasConnected) return {true, false};
    bool idle = true;
    Header header;
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    // Read only when no whole frame is buffered (as the client does): no empty read per frame.
    FrameReader::Result peeked = record.reader.Peek(&header, &payload, &size);
    if (peeked == FrameReader::Result::NeedMore) {
      // At most one read per step. A 20000-byte frame needs three or more reads of up to 8192
      // bytes; each partial one returns not idle, so Pass keeps stepping until the frame is whole
      // or nothing arrives.
      if (const uint32_t received = connection.Receive(chunk_, sizeof chunk_)) {
        record.reader.Append(chunk_, received);
        idle = false;
        peeked = record.reader.Peek(&header, &payload, &size);
      }
    }
    switch (peeked) {
      case FrameReader::Result::BadHeader:
        IpcLog(kIpcLogError, "Can't parse header message, disconnecting client.", nullptr, 0);
        record.state = kRecordDropped;
        return {false, false};
      case FrameReader::Result::BadVersion:
        IpcLog(kIpcLogError, "Incorrect version number in header message, disconnecting client",
               nullptr, 0);
        record.state = kRecordDropped;
        return {false, false};
      case FrameReader::Result::Frame:
        Dispatch(record, payload, size, header);
        // Consumed only after Dispatch, because `payload` comes from the reader and must stay
        // readable while handlers run.
        record.reader.Consume();
        return {true, false};
      case FrameReader::Result::NeedMore:
        break;
    }
    return {true, idle};
  }

  void Dispatch(Record& record, const void* data, uint64_t size, const Header& header) {
    const uint32_t serviceId = header.service_id();
    const uint32_t messageId = header.message_id();
    const uint32_t id = record.id;
    // These two messages are exchanged before a shared key can be assumed, so they are read as
    // they arrived.
    const bool handshake = serviceId == kIpcServiceId && (messageId == kElevateChannelMessageId ||
                                                          messageId == kCryptoKeyMessageId);
    if (transform_ && !handshake) {
      uint8_t* work = receiveBuffer_.Load(data, size, extraBufferSize_);
      if (!work) return;
      uint64_t transformed = size;
      // A payload that fails the transform is dropped silently: no handler sees it, but the
      // connection stays open.
      if (!transform_(id, work, &transformed, false) || !receiveBuffer_.Holds(transformed)) {
        return;
      }
      data = work;
      size = transformed;
    }
    if (serviceId == kIpcServiceId) {
      if (messageId == kElevateChannelMessageId) {
        ElevateChannel elevate;
        // An empty server token (no secure random source) elevates nobody.
        if (elevate.ParseFromArray(data, static_cast<int>(size)) && !token_.empty() &&
            TokensEqual(elevate.token(), token_)) {
          record.flags |= kElevatedFlag;
        }
      } else if (messageId == kEchoMessageId) {
        Echo echo;
        if (echo.ParseFromArray(data, static_cast<int>(size))) {
          // `data` may point into receiveBuffer_; sending uses the separate sendBuffer_, so the
          // echo does not overwrite its own source. The request id is returned for the client to
          // match the answer.
          Send(id, kIpcServiceId, kEchoMessageId, data, size, GetRequestId(header));
        }
      } else if (messageId == kCryptoKeyMessageId) {
        if (!keyGenerator_) return;
        std::string key;
        keyGenerator_(id, key);
        CryptoKey answer;
        answer.set_key(key);
        SendMessage(id, kIpcServiceId, kCryptoKeyMessageId, answer, 0);
        // A key request ends here and reaches no handler, whereas elevation and echo frames go on
        // to the handlers below.
        return;
      }
    }
    if (rawHandler_ && rawHandler_(serviceId, messageId, data, size, id, header)) return;
    const Entry* entry = handlers_.Find(serviceId, messageId);
    // Every required bit must be present: a handler requiring 1 ignores a connection with flags 0,
    // and one requiring 0 accepts any. A refused frame gets no answer.
    if (entry && entry->handler && (record.flags & entry->requiredFlags) == entry->requiredFlags) {
      entry->handler(data, size, id, header);
    }
  }

  // Waits only when every transport offers a socket; the pipe transport offers none.
  bool WaitOnSockets(int timeoutMs) {
    pollWait_.clear();
    int fd = -1;
    for (const auto& record : records_) {
      if (!record->connection->GetSocket(0, &fd)) return false;
      pollWait_.push_back({fd, POLLIN | POLLPRI, 0});
    }
    // The listener is watched too, so a new client also ends the wait.
    if (!listener_ || !listener_->GetSocket(0, &fd)) return false;
    pollWait_.push_back({fd, POLLIN | POLLPRI, 0});
    // True only when a socket is ready, which sends Poll into another pass; a timeout or a failed
    // poll, an interrupting signal included, makes Poll return.
    return poll(pollWait_.data(), pollWait_.size(), timeoutMs) > 0;
  }

  uint32_t errorState_ = 0;
  ConnectionListen* listener_;
  bool ownsListener_ = false;
  std::string token_;
  std::vector<std::unique_ptr<Record>> records_;
  HandlerTable<Entry> handlers_;
  RawHandler rawHandler_;
  StateCallback stateCallback_;
  ReservedCallback reservedCallback_;
  // Scratch for serialised messages, reused to keep its capacity; its content is valid only until
  // the next message is sent.
  std::string message_;
  PayloadTransform transform_;
  KeyGenerator keyGenerator_;
  uint64_t extraBufferSize_ = 0;
  TransformBuffer receiveBuffer_;
  TransformBuffer sendBuffer_;
  // Shared by all connections, which works because Step appends the bytes to the record's own
  // reader before any other read.
  uint8_t chunk_[kReadChunkSize];
  std::vector<pollfd> pollWait_;
};

}  // namespace

Server* Server::Create(const char* uri, const char* elevateToken, ConnectionListen* listener) {
  return new ServerImpl(uri, elevateToken, listener);
}

}  // namespace kova::ipc
