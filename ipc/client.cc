#include "ipc/client.h"

#include <poll.h>

#include <memory>
#include <utility>

#include "base/clock.h"
#include "ipc/frame.h"
#include "ipc/handler_table.h"
#include "ipc/ipc_log.h"
#include "ipc/server_list/server_entry.h"
#include "ipc/tcp_posix.h"
#include "ipc/transform_buffer.h"

namespace kova::ipc {
namespace {

// Upper bound of one Receive. A larger frame is gathered over several passes.
constexpr uint32_t kReadChunkSize = 8192;
// The first fifteen passes that meet a transport error while connecting try again; at the
// sixteenth, retries_ becomes 16 and the pass gives up.
constexpr int32_t kRetryLimit = 15;

// Picks out the messages that SendWithHeader leaves untransformed. The key request goes out before
// the key callback has received a key.
bool IsHandshakeMessage(uint32_t serviceId, uint32_t messageId) {
  return serviceId == kIpcServiceId &&
         (messageId == kElevateChannelMessageId || messageId == kCryptoKeyMessageId);
}

// A wall clock can be set back, and the unsigned difference would then wrap to a huge value; 0 is
// given instead. Fractions are cut off: 25000 ticks give 2.
uint64_t ElapsedMs(uint64_t start) {
  const uint64_t now = GetWallClockTime();
  return now > start ? (now - start) / 10000 : 0;
}

class ClientImpl final : public Client {
 public:
  explicit ClientImpl(Connection* transport) : transport_(transport) {}

  // Disconnect calls the state callback while a transport is set, so whatever that callback
  // captured must outlive the client.
  ~ClientImpl() override {
    Disconnect();
    if (ownsTransport_) delete transport_;
  }

  ConnectResult Connect(const char* uri, const StateCallback& stateCallback,
                        const char* elevateToken) override {
    // Nothing of the client changes before the transport has taken the call: a connect that
    // is refused (say, on a client that is connected already) leaves the connection in
    // progress, its address, token, callback and half-read frame as they were.
    Uri parsed;
    if (!ParseUri(uri, &parsed)) return kConnectInvalidUri;
    if (!transport_) {
      transport_ = Connection::Create(uri);
      if (!transport_) return kConnectNoTransport;
      ownsTransport_ = true;
    }
    if (!transport_->Connect(uri)) return kConnectConnectFailed;
    address_ = uri;
    uri_ = std::move(parsed);
    stateCallback_ = stateCallback;
    if (elevateToken) token_ = elevateToken;
    // A new stream starts; nothing of an earlier one may be taken for its first frame.
    reader_ = FrameReader();
    ++streamGeneration_;
    state_ = Connecting;
    return kConnectOk;
  }

  ConnectResult ConnectToEntry(const ServerEntry* entry,
                               const StateCallback& stateCallback) override {
    if (!entry) return kConnectInvalidUri;
    // The registry is writable by any process of the user; it must not point us off the
    // machine.
    Uri target;
    // A name that does not parse is not refused here; Connect answers it with the same result.
    if (ParseUri(entry->name.c_str(), &target) && target.scheme == "tcp" &&
        !IsLoopbackAddress(target.host)) {
      return kConnectInvalidUri;
    }
    std::string token;
    if (auto it = entry->attributes.find("ElevateToken"); it != entry->attributes.end()) {
      it->second.GetString(&token);
    }
    // The pointer is not null even without a token, so an empty token replaces one stored by an
    // earlier Connect.
    return Connect(entry->name.c_str(), stateCallback, token.c_str());
  }

  // Both limits count from the same start. With Poll(100, 0), passes that take 30 ms leave 70 ms
  // for waiting. The budget is tested after a pass, so at least one runs, and reaching it returns
  // without any wait.
  PollResult Poll(uint32_t timeoutMs, uint32_t budgetMs) override {
    const uint64_t start = (timeoutMs || budgetMs) ? GetWallClockTime() : 0;
    for (;;) {
      for (;;) {
        bool idle = true;
        if (const PollResult result = Pass(&idle); result != kPollOk) return result;
        if (budgetMs && ElapsedMs(start) >= budgetMs) return kPollOk;
        if (idle) break;
      }
      if (timeoutMs == 0) return kPollOk;
      // Signed, so that an overrun ends the call: a timeout of 10 with 12 ms elapsed gives -2
      // instead of a wrapped, very long wait.
      const int64_t remaining = int64_t{timeoutMs} - static_cast<int64_t>(ElapsedMs(start));
      if (remaining <= 0) return kPollOk;
      // Returns at once when the transport offers no socket. When the socket is ready, the outer
      // loop runs passes again.
      if (!WaitOnSocket(static_cast<int>(remaining))) return kPollOk;
    }
  }

  State GetState() override { return state_; }

  void Disconnect() override {
    if (transport_) {
      transport_->Disconnect();
      if (stateCallback_) stateCallback_(Disconnected);
    }
    DropOwnedTransport();
    state_ = Disconnected;
  }

  SendResult SendWithHeader(Header& header, const void* data, uint64_t size) override {
    if (!data) return kSendInvalidData;
    if (!transport_) return kSendNotConnected;
    if (transform_ && !IsHandshakeMessage(header.service_id(), header.message_id())) {
      // The transform works in place and may lengthen the payload, so it gets a buffer with
      // extraBufferSize_ bytes to spare and the caller's data stays unchanged.
      uint8_t* work = sendBuffer_.Load(data, size, extraBufferSize_);
      if (!work) return kSendInvalidData;
      uint64_t transformed = size;
      transform_(work, &transformed, true);
      // The transform reports its own size; a size beyond the buffer would make BuildFrame read
      // past its end.
      if (!sendBuffer_.Holds(transformed)) return kSendInvalidData;
      data = work;
      size = transformed;
    }
    if (!BuildFrame(header, data, size, &frame_)) return kSendInvalidData;
    return transport_->Send(frame_.data(), frame_.size()) == 0 ? kSendTransportError : kSendOk;
  }

  SendResult Send(uint32_t serviceId, uint32_t messageId, const void* data, uint64_t size,
                  uint32_t requestId) override {
    // Null is refused even with size 0; an empty payload needs a non-null pointer.
    if (!data) return kSendInvalidData;
    if (!transport_) return kSendNotConnected;
    Header header;
    SetupHeader(header, serviceId, messageId, requestId);
    return SendWithHeader(header, data, size);
  }

  SendResult SendMessageWithHeader(Header& header,
                                   const google::protobuf::MessageLite& message) override {
    if (!transport_) return kSendNotConnected;
    if (!message.SerializeToString(&message_)) return kSendInvalidData;
    // An empty message still passes the null check, because data() of an empty string is not null.
    return SendWithHeader(header, message_.data(), message_.size());
  }

  SendResult SendMessage(uint32_t serviceId, uint32_t messageId,
                         const google::protobuf::MessageLite& message,
                         uint32_t requestId) override {
    if (!transport_) return kSendNotConnected;
    Header header;
    SetupHeader(header, serviceId, messageId, requestId);
    return SendMessageWithHeader(header, message);
  }

  bool RegisterHandler(uint32_t serviceId, uint32_t messageId, const Handler& handler) override {
    return handlers_.Insert(serviceId, messageId, handler);
  }

  void UnregisterHandler(uint32_t serviceId, uint32_t messageId) override {
    handlers_.Erase(serviceId, messageId);
  }

  void SetRawHandler(const RawHandler& rawHandler) override { rawHandler_ = rawHandler; }

  // A transform without a key callback still applies to payloads, but the connection then
  // completes without asking for a key. Set both before the connection comes up, since that is
  // when Pass decides.
  void SetCrypto(const PayloadTransform& transform, const KeyCallback& keyCallback,
                 uint64_t extraBufferSize) override {
    transform_ = transform;
    keyCallback_ = keyCallback;
    extraBufferSize_ = extraBufferSize;
  }

 private:
  // A borrowed transport stays set and is used again by the next Connect; after an owned one is
  // dropped, Connect creates a new one.
  void DropOwnedTransport() {
    if (ownsTransport_) {
      delete transport_;
      transport_ = nullptr;
      ownsTransport_ = false;
    }
  }

  PollResult Pass(bool* idle) {
    *idle = true;
    if (!transport_) return kPollOk;
    transport_->Update();
    const ConnectionState transportState = transport_->GetState();
    if (transportState == kConnectionDisconnecting || transportState == kConnectionDisconnected) {
      state_ = ConnectionLost;
      // The transport goes first, so that a callback that reconnects gets a fresh one.
      DropOwnedTransport();
      if (stateCallback_) stateCallback_(ConnectionLost);
      return kPollNotConnected;
    }
    if (transportState == kConnectionError) {
      if (state_ != Connecting) {
        state_ = Failed;
        return kPollNotConnected;
      }
      if (++retries_ > kRetryLimit) return kPollNotConnected;
      if (!transport_->Connect(address_.c_str())) return kPollNotConnected;
    }
    if (state_ == ConnectionLost || state_ == Failed) return kPollNotConnected;
    if (transport_->GetState() != kConnectionConnected) return kPollOk;
    if (state_ != Connected) {
      state_ = Connected;
      *idle = false;
      if (transform_ && keyCallback_) {
        CryptoKey request;
        if (SendMessage(kIpcServiceId, kCryptoKeyMessageId, request, 0) != kSendOk) {
          return kPollProtocolError;
        }
      } else {
        CompleteConnection();
      }
      if (!transport_) return kPollOk;
    }
    Header header;
    const uint8_t* payload = nullptr;
    uint64_t size = 0;
    // The socket is read only when no whole frame is buffered: frames that arrived together are
    // dispatched without a read per frame that finds nothing, and the buffer never holds more
    // than one read beyond a frame.
    FrameReader::Result peeked = reader_.Peek(&header, &payload, &size);
    if (peeked == FrameReader::Result::NeedMore) {
      const uint32_t received = transport_->Receive(chunk_, sizeof chunk_);
      if (received) {
        reader_.Append(chunk_, received);
        *idle = false;
        peeked = reader_.Peek(&header, &payload, &size);
      }
    }
    switch (peeked) {
      case FrameReader::Result::BadHeader:
        IpcLog(kIpcLogError, "Can't parse header message, disconnecting.", nullptr, 0);
        state_ = Failed;
        return kPollProtocolError;
      case FrameReader::Result::BadVersion:
        IpcLog(kIpcLogError, "Incorrect version number in header message, disconnecting",
               nullptr, 0);
        state_ = Failed;
        return kPollProtocolError;
      case FrameReader::Result::Frame: {
        const uint64_t generation = streamGeneration_;
        Dispatch(payload, size, header);
        // A handler that reconnected has already started a new stream.
        if (generation == streamGeneration_) reader_.Consume();
        *idle = false;
        return kPollOk;
      }
      case FrameReader::Result::NeedMore:
        return kPollOk;
    }
    return kPollOk;
  }

  void CompleteConnection() {
    if (!token_.empty()) {
      ElevateChannel elevate;
      elevate.set_token(token_);
      if (SendMessage(kIpcServiceId, kElevateChannelMessageId, elevate, 0) != kSendOk) return;
    }
    if (stateCallback_) stateCallback_(Connected);
  }

  void Dispatch(const void* data, uint64_t size, const Header& header) {
    const uint32_t serviceId = header.service_id();
    const uint32_t messageId = header.message_id();
    if (transform_) {
      if (serviceId == kIpcServiceId && messageId == kCryptoKeyMessageId) {
        // Every key answer completes the connection, a repeated one again: its key replaces
        // the earlier one, the token is presented again and Connected is announced again.
        CryptoKey answer;
        if (answer.ParseFromArray(data, static_cast<int>(size)) && answer.has_key() &&
            keyCallback_) {
          keyCallback_(answer.key());
        }
        CompleteConnection();
        return;
      }
      uint8_t* work = receiveBuffer_.Load(data, size, extraBufferSize_);
      if (!work) return;
      uint64_t transformed = size;
      if (!transform_(work, &transformed, false) || !receiveBuffer_.Holds(transformed)) return;
      data = work;
      size = transformed;
    }
    if (rawHandler_ && rawHandler_(serviceId, messageId, data, size, header)) return;
    if (const Handler* handler = handlers_.Find(serviceId, messageId)) {
      (*handler)(data, size, header);
    }
  }

  bool WaitOnSocket(int timeoutMs) {
    int fd = -1;
    if (!transport_ || !transport_->GetSocket(0, &fd)) return false;
    // A pending connect shows its end by becoming writable, hence POLLOUT while connecting.
    pollfd entry{fd, static_cast<short>((state_ == Connecting ? POLLOUT : POLLIN) | POLLPRI), 0};
    return poll(&entry, 1, timeoutMs) > 0;
  }

  State state_ = Disconnected;
  Connection* transport_;
  bool ownsTransport_ = false;
  std::string address_;
  Uri uri_;
  std::string token_;
  FrameReader reader_;
  uint8_t chunk_[kReadChunkSize];
  // Counts new streams, so that a frame taken from an old one is not consumed from a new one.
  uint64_t streamGeneration_ = 0;
  int32_t retries_ = 0;
  StateCallback stateCallback_;
  RawHandler rawHandler_;
  PayloadTransform transform_;
  KeyCallback keyCallback_;
  uint64_t extraBufferSize_ = 0;
  TransformBuffer receiveBuffer_;
  TransformBuffer sendBuffer_;
  HandlerTable<Handler> handlers_;
  std::string message_;
  std::string frame_;
};

}  // namespace

Client* Client::Create(Connection* transport) { return new ClientImpl(transport); }

}  // namespace kova::ipc
