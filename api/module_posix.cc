// The shared library for Linux hosts needs no load-time start-up: there is no Winsock,
// and the protobuf runtime is a shared library of the system's that other code in the
// host may use too, so it is left running at unload.
