/// @file
/// Korvex: asynchronous TCP, UDP, host look-ups and SOCKS proxying on the calling
/// thread, driven by its message loop. Include this one header.
#pragma once

#include <korvex/kx_dns.h>
#include <korvex/kx_socket.h>
#include <korvex/kx_subclass.h>
#include <korvex/kx_winsock_info.h>
#include <korvex/library_object.h>
#include <korvex/memory_block.h>
#include <korvex/message_loop.h>
#include <korvex/ref.h>
#include <korvex/text.h>
#include <korvex/types.h>
#include <korvex/variant.h>
