#!/usr/bin/env python3
"""The export check's reading of mangled names: whose entity a symbol is, whatever its return
type, template arguments or parameters hold."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_exports  # noqa: E402

# (case, mangled name, allowed in a plain build, allowed in an instrumented build)
CASES = [
    ("entry function", "QVRLibInit", True, True),
    ("other C function", "qvr_helper", False, False),
    ("member of the class", "_ZN15CGPRS_SERIALAcq9CreateNewEP10HostWindow", True, True),
    ("const member of the class", "_ZNK15CGPRS_SERIALAcq15GetRuntimeClassEv", True, True),
    ("vtable of the class", "_ZTV15CGPRS_SERIALAcq", True, True),
    ("std function template returning a std type",
     "_ZStplIcSt11char_traitsIcESaIcEENSt7__cxx1112basic_stringIT_T0_T1_EERKS8_SA_", True, True),
    ("std member taking our type", "_ZNSt6vectorIP11CQVRCommandSaIS1_EE8_M_eraseEN9__gnu_cxx"
     "17__normal_iteratorIPS1_S3_EES7_", True, True),
    ("gnu_cxx operator on our type", "_ZN9__gnu_cxxneIPP11CQVRCommandSt6vectorIS2_SaIS2_EEEEbRKNS_"
     "17__normal_iteratorIT_T0_EESC_", True, True),
    ("std allocator member", "_ZNSaIcED1Ev", True, True),
    ("local static of a std function", "_ZZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits",
     True, True),
    ("guard variable of a std local static", "_ZGVZSt5LocalvE1c", True, True),
    ("our template on std types", "_ZN3qvr4link9AppendAllIiSaIiEEEvRSt6vectorIT_T0_ERKS6_",
     False, False),
    ("our free function taking a std type", "_Z7ConsumeRKSt6vectorIiSaIiEE", False, False),
    ("host class member", "_ZN13CQVRAcqThread11WriteToCommEPKhi", False, False),
    ("guard variable of our local static", "_ZGVZN3qvr7CounterEvE1c", False, False),
    ("typeinfo of a host class", "_ZTI12CCommChannel", False, False),
    ("typeinfo of a std class", "_ZTISt9exception", True, True),
    ("thunk of another class", "_ZThn16_N1C1gEv", False, False),
    ("thunk of the class", "_ZThn16_N15CGPRS_SERIALAcq1gEv", True, True),
    ("typeinfo of a function type", "_ZTIFvPcjjE", False, True),
    ("typeinfo name of a function type", "_ZTSFbR13CQVRAcqThreadE", False, True),
]


class AllowedByName(unittest.TestCase):
    def test_cases(self):
        for case, mangled, plain, instrumented in CASES:
            with self.subTest(case=case):
                self.assertEqual(check_exports.allowed(mangled), plain)
                self.assertEqual(check_exports.allowed(mangled, instrumented=True), instrumented)


if __name__ == "__main__":
    unittest.main()
