/// @file
/// The calling thread's message loop: everything the library does arrives through it.
/// Either run it (Run, PumpOnce), or embed it in a loop of your own: wait for EventFd()
/// to become readable and call DoPendingWork(). An exception thrown by one of your event
/// handlers comes out of the loop call that dispatched it, after the library finished
/// its own steps.
#pragma once

namespace KorvexLib {

/// Dispatches until Quit() is called from a handler. Returns at once on a thread where
/// the library has not started.
void Run();
/// Waits up to `timeout_ms` (-1: without limit) for work and does it; false after Quit().
bool PumpOnce(int timeout_ms);
/// Makes the Run() or PumpOnce() under way return once the current handler is done.
void Quit();
/// Lets the messages pending now run, from anywhere, handlers included. Nesting is
/// bounded: past the bound it returns at once.
void DoEvents();
/// A descriptor that is readable whenever the library has work; -1 before start-up.
int EventFd();
/// Does the pending work without blocking: what an embedding loop calls when EventFd()
/// is readable. Handlers run inside it, and an exception one threw comes out of it.
void DoPendingWork();

}  // namespace KorvexLib
