// What the module's HTML windows on threads of their own share: the framework's modal frame run on the window
// thread, and the close that ends that thread from another one.
#pragma once
#include <VelHTML/VelHTML.h>
#include <qxLib/qxThread.h>

// Runs the page in a frame of the framework on this thread until the frame has closed.
HRESULT RunHtmlFrame(IHtmlPageHost* page, const wchar_t* what);

// Asks the thread's windows (and `window`, when it is one) to close until the thread has ended; a page that is
// still loading has a frame whose handle nobody published yet. Nothing when called on that thread.
void CloseHtmlFrameThread(qx::CWorkerThread& thread, HWND window, const wchar_t* what);
