/*
 * Builds the program and model paths from two macros the build must define.
 */
#pragma once
#include <string>

namespace tavorin::dml::testing {

inline const std::string kProgram = TAVORIN_DML_PROGRAM;
inline std::string model_path(const std::string& name) { return std::string(TAVORIN_DML_MODELS) + "/" + name; }

}  // namespace tavorin::dml::testing
