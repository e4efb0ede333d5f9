// The component model's composition root: the one place that installs the real neighbours into
// the families' seams (kelcom/base/Seam.h) and takes them out again. The browser's engine main
// (around everything) and component-model start-up and shutdown call these on the main thread, in
// this order; nothing else installs a seam outside tests. A neighbour that lands later adds its
// slot here.
#ifndef KELCOM_BUILD_NEIGHBOURWIRING_H_
#define KELCOM_BUILD_NEIGHBOURWIRING_H_

namespace halvane {

// The browser's engine main, before its initialisation phase: crash reporting, which the start-up
// turns on before the component model runs and turns off after it has gone.
void WireEngineMainNeighbours();
void UnwireEngineMainNeighbours();
// Once the thread manager runs: the services' main-thread event loop, the shutdown phases that
// nested loops watch, and the process type for the temporary-file remover.
void WireThreadManagerNeighbours();
// Full start-up, once the observer service can be had: the threading core's notifications.
void WireObserverServiceNeighbours();
// Before the component manager reads its manifests: directories, the chrome registry with the
// locale service behind it, the language atom service's shutdown, the script engine's object
// model for the collector, the deletion of the parent's IPC I/O thread and the profile service's
// start-up lock.
void WireComponentManagerNeighbours();
// Once the component manager runs: the URL code takes the IDN service, the domain-name
// conversion asks it which labels may be shown in Unicode, and name lookups read the I/O
// service's offline state.
void WireNetworkNeighbours();

// Shutdown, once the observer service has dropped its observers.
void UnwireObserverServiceNeighbours();
// Shutdown, once no other thread runs: labels are shown in their ASCII form again, the IDN
// service is let go and the profile service loses the start-up lock.
void UnwireNetworkNeighbours();
// Shutdown, once the main thread has been dropped: back to the services' fallback queue, and the
// collector's object-model stand-in.
void UnwireThreadManagerNeighbours();

namespace detail {
// Points the DNS service's offline question at the I/O service, or (false) back at its default.
void WireDNSOfflineState(bool aWire);
// Gives BQ_NewURI the URI factories of the engine's own protocol handlers, or (false) takes them
// back.
void WireProtocolHandlers(bool aWire);
// Gives the proxy service the system proxy settings and DHCP components, or (false) its defaults.
void WireProxyComponents(bool aWire);
}  // namespace detail

}  // namespace halvane

#endif  // KELCOM_BUILD_NEIGHBOURWIRING_H_
