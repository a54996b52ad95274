# tarvelo_delay_load(TARGET LIB...): TARGET loads the system DLL of each LIB on its first call
# into it, from the system folder, and does not import it at its start. A DLL that is not one
# of the system's KnownDLLs is looked for in the program's folder first when it is imported,
# and that folder is usually Downloads.
#
# Each LIB has a .def in cmake/delay-load (LIBRARY and the functions we call, with their
# stdcall sizes). For each function the target gets the two symbols of the import library,
# the import pointer (for callers that declare the function imported) and the function
# (for those that do not), so the import library's member is never linked. The pointer is
# first set to a stub that loads the DLL, looks the function up, sets the pointer and calls
# it; a lookup that fails returns 0, the failure value of every function listed.
# A function missing from the .def is imported the ordinary way, which cmake/check-imports
# reports.
function(tarvelo_delay_load target)
  set(source "// Made by cmake/DelayLoad.cmake from cmake/delay-load/*.def.\n")
  string(APPEND source "#include \"app/DelayedLibrary.h\"\n\nextern \"C\" {\n")
  foreach(lib ${ARGN})
    file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/delay-load/${lib}.def lines)
    set(dll "")
    foreach(line ${lines})
      if(line MATCHES "^LIBRARY +([^ ]+)$")
        set(dll "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^([A-Za-z0-9_]+)@([0-9]+)$")
        set(name ${CMAKE_MATCH_1})
        set(bytes ${CMAKE_MATCH_2})
        math(EXPR words "${bytes} / 4")
        set(params "")
        set(args "")
        if(words GREATER 0)
          foreach(i RANGE 1 ${words})
            list(APPEND params "long a${i}")
            list(APPEND args "a${i}")
          endforeach()
        endif()
        list(JOIN params ", " params)
        list(JOIN args ", " args)
        set(types "${params}")
        string(REGEX REPLACE " a[0-9]+" "" types "${types}")
        string(APPEND source
          "long __stdcall TarveloResolve_${name}(${params});\n"
          "void* TarveloImport_${name} asm(\"__imp__${name}@${bytes}\") =\n"
          "    reinterpret_cast<void*>(&TarveloResolve_${name});\n"
          "long __stdcall TarveloResolve_${name}(${params}) {\n"
          "  void* fn = DelayedEntry(L\"${dll}\", \"${name}\", TarveloImport_${name});\n"
          "  if (!fn) return 0;\n"
          "  return reinterpret_cast<long(__stdcall*)(${types})>(fn)(${args});\n"
          "}\n"
          "long __stdcall TarveloCall_${name}(${params}) asm(\"_${name}@${bytes}\");\n"
          "long __stdcall TarveloCall_${name}(${params}) {\n"
          "  return reinterpret_cast<long(__stdcall*)(${types})>(TarveloImport_${name})(${args});\n"
          "}\n")
      endif()
    endforeach()
  endforeach()
  string(APPEND source "}\n")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}-delayed.cpp)
  file(GENERATE OUTPUT ${out} CONTENT "${source}")
  target_sources(${target} PRIVATE ${out})
endfunction()
