# clang rejects qpdf 11.3's <qpdf/JSON.hh> in C++20 and later: the private class JSON_array, which
# holds a std::vector<JSON>, is defined inside class JSON while JSON is still incomplete. Later
# qpdf releases only declare it there and define it after the class. For the fuzz build we make a
# copy of the installed header that does the same, in the build tree, and search it before the
# system's. The layout of the class does not change, so the installed libqpdf still links.
#
# chancela_qpdf_json_compat(<dir> <var>): writes <dir>/qpdf/JSON.hh when the installed header
# needs it and sets <var> to <dir>; with a header that needs no change, sets <var> to "".
function(chancela_qpdf_json_compat dir var)
    find_file(CHANCELA_QPDF_JSON_HH qpdf/JSON.hh HINTS ${QPDF_INCLUDE_DIRS} REQUIRED)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CHANCELA_QPDF_JSON_HH})
    file(READ ${CHANCELA_QPDF_JSON_HH} text)

    set(head "    struct JSON_array: public JSON_value\n    {\n")
    string(FIND "${text}" "${head}" begin)
    if(begin EQUAL -1)
        # Nothing to move: this qpdf defines JSON_array outside the class already.
        set(${var} "" PARENT_SCOPE)
        return()
    endif()
    string(SUBSTRING "${text}" ${begin} -1 rest)
    string(FIND "${rest}" "\n    };\n" length)
    string(FIND "${text}" "#endif // JSON_HH" guard_end REVERSE)
    if(length EQUAL -1 OR guard_end LESS begin)
        message(FATAL_ERROR "${CHANCELA_QPDF_JSON_HH}: unexpected layout, cannot move JSON_array")
    endif()
    math(EXPR length "${length} + 7") # through "    };\n"
    string(SUBSTRING "${text}" ${begin} ${length} definition)
    math(EXPR after "${begin} + ${length}")
    string(SUBSTRING "${text}" 0 ${begin} before_class_end)
    math(EXPR middle_length "${guard_end} - ${after}")
    string(SUBSTRING "${text}" ${after} ${middle_length} middle)
    string(SUBSTRING "${text}" ${guard_end} -1 tail)

    # The definition after the class, qualified with the enclosing class.
    string(REPLACE "${head}" "struct JSON::JSON_array: public JSON::JSON_value\n    {\n"
        definition "${definition}")
    string(CONCAT fixed
        "// Made by fuzz/qpdf_json_compat.cmake from ${CHANCELA_QPDF_JSON_HH}: JSON_array\n"
        "// is defined after class JSON, where JSON is complete.\n"
        "${before_class_end}    struct JSON_array;\n${middle}${definition}\n${tail}")

    file(WRITE ${dir}/qpdf/JSON.hh.new "${fixed}")
    file(COPY_FILE ${dir}/qpdf/JSON.hh.new ${dir}/qpdf/JSON.hh ONLY_IF_DIFFERENT)
    file(REMOVE ${dir}/qpdf/JSON.hh.new)
    set(${var} ${dir} PARENT_SCOPE)
endfunction()
