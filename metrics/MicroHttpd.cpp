// SPDX-License-Identifier: Apache-2.0
// libmicrohttpd, loaded the first time an HTTP server starts rather than
// with the program: a window that serves no metrics starts without loading
// it and the TLS libraries it brings. The functions the server calls are
// defined here under their own names and call into the library once it is
// loaded; a library that cannot be loaded fails the server's start with why.
#include <dlfcn.h>
#include <microhttpd.h>

#include <cstdarg>
#include <string>

#include "base/RuntimeError.h"

namespace {

struct Library {
    decltype(&MHD_start_daemon_va) startDaemonVa = nullptr;
    decltype(&MHD_stop_daemon) stopDaemon = nullptr;
    decltype(&MHD_quiesce_daemon) quiesceDaemon = nullptr;
    decltype(&MHD_get_connection_info) getConnectionInfo = nullptr;
    decltype(&MHD_lookup_connection_value) lookupConnectionValue = nullptr;
    decltype(&MHD_create_response_from_buffer_with_free_callback_cls) createResponse = nullptr;
    decltype(&MHD_add_response_header) addResponseHeader = nullptr;
    decltype(&MHD_queue_response) queueResponse = nullptr;
    decltype(&MHD_destroy_response) destroyResponse = nullptr;
    decltype(&MHD_suspend_connection) suspendConnection = nullptr;
    decltype(&MHD_resume_connection) resumeConnection = nullptr;
};

Library Load() {
    void* handle = dlopen(TOLVANE_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw tolvane::RuntimeError(std::string("Metrics: the HTTP server's library cannot be loaded: ") + dlerror());
    Library l;
    auto get = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        if (!function)
            throw tolvane::RuntimeError(std::string("Metrics: the HTTP server's library (") +
                                        TOLVANE_MICROHTTPD_SONAME + ") has no " + name);
    };
    get(l.startDaemonVa, "MHD_start_daemon_va");
    get(l.stopDaemon, "MHD_stop_daemon");
    get(l.quiesceDaemon, "MHD_quiesce_daemon");
    get(l.getConnectionInfo, "MHD_get_connection_info");
    get(l.lookupConnectionValue, "MHD_lookup_connection_value");
    get(l.createResponse, "MHD_create_response_from_buffer_with_free_callback_cls");
    get(l.addResponseHeader, "MHD_add_response_header");
    get(l.queueResponse, "MHD_queue_response");
    get(l.destroyResponse, "MHD_destroy_response");
    get(l.suspendConnection, "MHD_suspend_connection");
    get(l.resumeConnection, "MHD_resume_connection");
    return l;
}

// Loaded once, by the first server's start (a failed load is tried again by
// the next).
const Library& Loaded() {
    static const Library library = Load();
    return library;
}

}  // namespace

extern "C" {

MHD_Daemon* MHD_start_daemon(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback apc, void* apc_cls,
                             MHD_AccessHandlerCallback dh, void* dh_cls, ...) {
    const Library& l = Loaded();
    va_list options;
    va_start(options, dh_cls);
    MHD_Daemon* daemon = l.startDaemonVa(flags, port, apc, apc_cls, dh, dh_cls, options);
    va_end(options);
    return daemon;
}

void MHD_stop_daemon(MHD_Daemon* daemon) {
    Loaded().stopDaemon(daemon);
}

MHD_socket MHD_quiesce_daemon(MHD_Daemon* daemon) {
    return Loaded().quiesceDaemon(daemon);
}

// The kinds of information asked for here take no further argument.
const MHD_ConnectionInfo* MHD_get_connection_info(MHD_Connection* connection, MHD_ConnectionInfoType info_type, ...) {
    return Loaded().getConnectionInfo(connection, info_type);
}

const char* MHD_lookup_connection_value(MHD_Connection* connection, MHD_ValueKind kind, const char* key) {
    return Loaded().lookupConnectionValue(connection, kind, key);
}

MHD_Response* MHD_create_response_from_buffer_with_free_callback_cls(size_t size, void* buffer,
                                                                     MHD_ContentReaderFreeCallback crfc,
                                                                     void* crfc_cls) {
    return Loaded().createResponse(size, buffer, crfc, crfc_cls);
}

MHD_Result MHD_add_response_header(MHD_Response* response, const char* header, const char* content) {
    return Loaded().addResponseHeader(response, header, content);
}

MHD_Result MHD_queue_response(MHD_Connection* connection, unsigned int status_code, MHD_Response* response) {
    return Loaded().queueResponse(connection, status_code, response);
}

void MHD_destroy_response(MHD_Response* response) {
    Loaded().destroyResponse(response);
}

void MHD_suspend_connection(MHD_Connection* connection) {
    Loaded().suspendConnection(connection);
}

void MHD_resume_connection(MHD_Connection* connection) {
    Loaded().resumeConnection(connection);
}

}  // extern "C"
