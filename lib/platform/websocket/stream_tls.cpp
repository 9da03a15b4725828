// The WebSocket stream over TLS: its operations are built here only.
#include "lib/platform/websocket/stream_impl.ipp"

namespace vexo::websocket::detail {

// Instantiates the stream templates for TLS sockets, builds the TLS connection object, and
// prepares the client context, whose trusted CAs come from the given PEM file or from OpenSSL's
// default paths.
template class GatherStream<ssl::stream<WaitingSocket>>;
template class StreamImpl<ssl::stream<WaitingSocket>>;

std::shared_ptr<Conn::Impl> NewTLSConn(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ssl::context> ctx,
                                       const Strand* strand) {
  return std::make_shared<TLSImpl>(std::move(rt), std::move(ctx), strand);
}

Result<std::shared_ptr<ssl::context>> ClientTLSContext(const std::string& ca_file) {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  if (ca_file.empty()) {
    c->set_default_verify_paths(ec);
  } else {
    c->load_verify_file(ca_file, ec);
  }
  // Both branches report through ec, so an unreadable CA file fails the dial before a connection
  // is built.
  if (ec) return errors::Fail(Error::New("tls: loading trust store: " + ec.message()));
  return c;
}

}  // namespace vexo::websocket::detail
