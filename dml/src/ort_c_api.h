#pragma once
// Includes ONNX Runtime's C API header. On Windows the header expects two
// spellings of Microsoft's compiler that mingw-w64 lacks: the `_stdcall`
// keyword and the SAL annotation `_Return_type_success_` (which has no effect
// on code); both are given their meaning here first.
#ifdef _WIN32
#include <windows.h>
#ifndef _stdcall
#define _stdcall __stdcall
#endif
#ifndef _Return_type_success_
#define _Return_type_success_(expr)
#endif
#endif
#include <onnxruntime_c_api.h>
