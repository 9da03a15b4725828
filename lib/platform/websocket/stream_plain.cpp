// The WebSocket stream over plain TCP: its operations are built here only.
#include "lib/platform/websocket/stream_impl.ipp"

namespace vexo::websocket::detail {

template class GatherStream<WaitingSocket>;
template class StreamImpl<WaitingSocket>;

std::shared_ptr<Conn::Impl> NewPlainConn(std::shared_ptr<runtime::Runtime> rt, const Strand* strand) {
  return std::make_shared<PlainImpl>(std::move(rt), strand);
}

}  // namespace vexo::websocket::detail
