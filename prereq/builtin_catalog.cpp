// The built-in catalogue of system components, as JSON text compiled into the program.
//
// The vendor's download addresses and SHA-256 digests of the installers are not recorded here:
// every "url" is an "unpublished:" placeholder, which the vendor address rule refuses before any
// request, and every "sha256" is a text that is not a digest, so no file can ever pass its digest
// check. Both fail closed until the published values are filled in.
#include "prereq/catalog.h"

namespace orvane::prereq {

// Hands out one fixed JSON document that describes installable runtimes: for each, a file and its
// size, how to check it, how to detect that it is present, and which exit codes count. The
// function does no parsing, so the compiler accepts malformed JSON here and a mistake shows only
// when the text is read as JSON. Entries refer to one another by "id": each language pack names
// "net481" in "requires", so renaming that id means changing the packs too. The text is constant
// and shared by all callers, so calls need no order and no locking.
std::string_view builtin_catalog_text() {
  // In this raw literal the compiler leaves backslashes alone, so each "\\" in a registry key is a
  // JSON escape for one backslash; a single one would break the JSON or change the key. Some
  // entries must change together. The build limits of "net481" (from 19044) and "net48" (up to
  // 19043) meet without gap or overlap. Packs sharing a primary language split it by language id:
  // 2052 is 0x804, whose low ten bits give 4, and it is listed for "chs" and excluded for "cht";
  // 2070 divides "ptg" from "ptb" likewise. Every "reboot_exit" code also stands in "ok_exit".
  static constexpr std::string_view kText = R"json(
{
  "schema": 2,
  "generated": "2026-11-12T18:29:50Z",
  "components": [
    {
      "id": "vc14-x64",
      "name": "Microsoft Visual C++ 2015-2026 Redistributable (x64)",
      "file": "vc14/x64/vc_redist.x64.exe",
      "url": "unpublished:vc14/x64/vc_redist.x64.exe",
      "verify": "signature",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 18863624,
      "version": "14.52.37029.0",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
        "value": "Bld",
        "min": 37029,
        "require": {
          "value": "Installed",
          "eq": 1
        }
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "vc14-x86",
      "name": "Microsoft Visual C++ 2015-2026 Redistributable (x86)",
      "file": "vc14/x86/vc_redist.x86.exe",
      "url": "unpublished:vc14/x86/vc_redist.x86.exe",
      "verify": "signature",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 6919464,
      "version": "14.52.37029.0",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 32,
        "key": "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x86",
        "value": "Bld",
        "min": 37029,
        "require": {
          "value": "Installed",
          "eq": 1
        }
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "vc2012-x64",
      "name": "Microsoft Visual C++ 2012 Update 4 (x64)",
      "file": "vc2012/x64/vcredist_x64.exe",
      "url": "unpublished:vc2012/x64/vcredist_x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 7186992,
      "version": "11.0.61030.0",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\Microsoft\\VisualStudio\\11.0\\VC\\Runtimes\\x64",
        "value": "Bld",
        "min": 61030,
        "require": {
          "value": "Installed",
          "eq": 1
        }
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "vc2012-x86",
      "name": "Microsoft Visual C++ 2012 Update 4 (x86)",
      "file": "vc2012/x86/vcredist_x86.exe",
      "url": "unpublished:vc2012/x86/vcredist_x86.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 6554576,
      "version": "11.0.61030.0",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 32,
        "key": "SOFTWARE\\Microsoft\\VisualStudio\\11.0\\VC\\Runtimes\\x86",
        "value": "Bld",
        "min": 61030,
        "require": {
          "value": "Installed",
          "eq": 1
        }
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "directx",
      "name": "Microsoft DirectX End-User Runtime (June 2010)",
      "file": "directx/directx_Jun2010_redist.exe",
      "url": "unpublished:directx/directx_Jun2010_redist.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 100275120,
      "version": "9.00.8112.16421",
      "args": "",
      "detect": {
        "kind": "files_exist",
        "dirs": ["system32", "syswow64"],
        "files": ["d3dx9_43.dll", "d3dx10_43.dll", "d3dx11_43.dll", "d3dcsx_43.dll", "D3DCompiler_43.dll", "XAudio2_7.dll", "X3DAudio1_7.dll", "xinput1_3.dll"]
      },
      "ok_exit": [0],
      "reboot_exit": [],
      "optional": true,
      "extract": {
        "dir": "directx",
        "args": "/Q /T:{dir}",
        "run": "DXSETUP.exe"
      }
    },
    {
      "id": "webview2",
      "name": "Microsoft Edge WebView2 Runtime (x64)",
      "file": "webview2/MicrosoftEdgeWebView2RuntimeInstallerX64.exe",
      "url": "unpublished:webview2/MicrosoftEdgeWebView2RuntimeInstallerX64.exe",
      "verify": "signature",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 214990032,
      "version": "1.3.315.17",
      "args": "",
      "detect": {
        "kind": "registry_string",
        "any": [
          {
            "hive": "HKLM",
            "view": 64,
            "key": "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
            "value": "pv"
          },
          {
            "hive": "HKCU",
            "view": 64,
            "key": "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
            "value": "pv"
          }
        ],
        "not_equal": "0.0.0.0"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "net481",
      "name": ".NET Framework 4.8.1",
      "file": "dotnetfx481/ndp481-x86-x64-allos-enu.exe",
      "url": "unpublished:dotnetfx481/ndp481-x86-x64-allos-enu.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 77688504,
      "version": "4.8.09195.10",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full",
        "value": "Release",
        "min": 533320
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044
    },
    {
      "id": "net48",
      "name": ".NET Framework 4.8",
      "file": "dotnetfx48/ndp48-x86-x64-allos-enu.exe",
      "url": "unpublished:dotnetfx48/ndp48-x86-x64-allos-enu.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 121346568,
      "version": "4.8.04115.00",
      "args": "",
      "detect": {
        "kind": "registry_dword_min",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full",
        "value": "Release",
        "min": 528040
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "max_os_build": 19043
    },
    {
      "id": "net481-lp-ara",
      "name": ".NET Framework 4.8.1 language pack (ara)",
      "file": "dotnetfx481/lp/ndp481-allos-ara.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-ara.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4693336,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 1
    },
    {
      "id": "net481-lp-chs",
      "name": ".NET Framework 4.8.1 language pack (chs)",
      "file": "dotnetfx481/lp/ndp481-allos-chs.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-chs.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4600192,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 4,
      "ui_langids": [2052, 4100]
    },
    {
      "id": "net481-lp-cht",
      "name": ".NET Framework 4.8.1 language pack (cht)",
      "file": "dotnetfx481/lp/ndp481-allos-cht.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-cht.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4575928,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 4,
      "ui_langids_not": [2052, 4100]
    },
    {
      "id": "net481-lp-csy",
      "name": ".NET Framework 4.8.1 language pack (csy)",
      "file": "dotnetfx481/lp/ndp481-allos-csy.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-csy.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4708624,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 5
    },
    {
      "id": "net481-lp-dan",
      "name": ".NET Framework 4.8.1 language pack (dan)",
      "file": "dotnetfx481/lp/ndp481-allos-dan.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-dan.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4660672,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 6
    },
    {
      "id": "net481-lp-deu",
      "name": ".NET Framework 4.8.1 language pack (deu)",
      "file": "dotnetfx481/lp/ndp481-allos-deu.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-deu.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4728144,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 7
    },
    {
      "id": "net481-lp-ell",
      "name": ".NET Framework 4.8.1 language pack (ell)",
      "file": "dotnetfx481/lp/ndp481-allos-ell.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-ell.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4790488,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 8
    },
    {
      "id": "net481-lp-esn",
      "name": ".NET Framework 4.8.1 language pack (esn)",
      "file": "dotnetfx481/lp/ndp481-allos-esn.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-esn.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4661344,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 10
    },
    {
      "id": "net481-lp-fin",
      "name": ".NET Framework 4.8.1 language pack (fin)",
      "file": "dotnetfx481/lp/ndp481-allos-fin.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-fin.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4685312,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 11
    },
    {
      "id": "net481-lp-fra",
      "name": ".NET Framework 4.8.1 language pack (fra)",
      "file": "dotnetfx481/lp/ndp481-allos-fra.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-fra.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4681504,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 12
    },
    {
      "id": "net481-lp-heb",
      "name": ".NET Framework 4.8.1 language pack (heb)",
      "file": "dotnetfx481/lp/ndp481-allos-heb.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-heb.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4662368,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 13
    },
    {
      "id": "net481-lp-hun",
      "name": ".NET Framework 4.8.1 language pack (hun)",
      "file": "dotnetfx481/lp/ndp481-allos-hun.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-hun.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4734800,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 14
    },
    {
      "id": "net481-lp-ita",
      "name": ".NET Framework 4.8.1 language pack (ita)",
      "file": "dotnetfx481/lp/ndp481-allos-ita.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-ita.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4650600,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 16
    },
    {
      "id": "net481-lp-jpn",
      "name": ".NET Framework 4.8.1 language pack (jpn)",
      "file": "dotnetfx481/lp/ndp481-allos-jpn.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-jpn.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4652496,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 17
    },
    {
      "id": "net481-lp-kor",
      "name": ".NET Framework 4.8.1 language pack (kor)",
      "file": "dotnetfx481/lp/ndp481-allos-kor.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-kor.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4591408,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 18
    },
    {
      "id": "net481-lp-nld",
      "name": ".NET Framework 4.8.1 language pack (nld)",
      "file": "dotnetfx481/lp/ndp481-allos-nld.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-nld.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4687016,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 19
    },
    {
      "id": "net481-lp-nor",
      "name": ".NET Framework 4.8.1 language pack (nor)",
      "file": "dotnetfx481/lp/ndp481-allos-nor.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-nor.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4635520,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 20
    },
    {
      "id": "net481-lp-plk",
      "name": ".NET Framework 4.8.1 language pack (plk)",
      "file": "dotnetfx481/lp/ndp481-allos-plk.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-plk.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4728728,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 21
    },
    {
      "id": "net481-lp-ptb",
      "name": ".NET Framework 4.8.1 language pack (ptb)",
      "file": "dotnetfx481/lp/ndp481-allos-ptb.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-ptb.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4671872,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 22,
      "ui_langids_not": [2070]
    },
    {
      "id": "net481-lp-ptg",
      "name": ".NET Framework 4.8.1 language pack (ptg)",
      "file": "dotnetfx481/lp/ndp481-allos-ptg.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-ptg.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4663880,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 22,
      "ui_langids": [2070]
    },
    {
      "id": "net481-lp-rus",
      "name": ".NET Framework 4.8.1 language pack (rus)",
      "file": "dotnetfx481/lp/ndp481-allos-rus.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-rus.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4776400,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 25
    },
    {
      "id": "net481-lp-sve",
      "name": ".NET Framework 4.8.1 language pack (sve)",
      "file": "dotnetfx481/lp/ndp481-allos-sve.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-sve.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4654024,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 29
    },
    {
      "id": "net481-lp-trk",
      "name": ".NET Framework 4.8.1 language pack (trk)",
      "file": "dotnetfx481/lp/ndp481-allos-trk.exe",
      "url": "unpublished:dotnetfx481/lp/ndp481-allos-trk.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 4663704,
      "version": "4.8.09037.11",
      "args": "",
      "detect": {
        "kind": "launcher_marker"
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false,
      "min_os_build": 19044,
      "requires": "net481",
      "ui_primary_lang": 31
    },
    {
      "id": "dotnet10-desktop",
      "name": ".NET Desktop Runtime 10.0.15 (x64)",
      "file": "dotnet10.0/windowsdesktop-runtime-10.0.15-win-x64.exe",
      "url": "unpublished:dotnet10.0/windowsdesktop-runtime-10.0.15-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 60066584,
      "version": "10.0.15.50000",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.WindowsDesktop.App",
        "prefix": "10.0."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "dotnet10-aspnet",
      "name": "ASP.NET Core Runtime 10.0.15 (x64)",
      "file": "dotnet10.0/aspnetcore-runtime-10.0.15-win-x64.exe",
      "url": "unpublished:dotnet10.0/aspnetcore-runtime-10.0.15-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 11302056,
      "version": "10.0.15.36629",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.AspNetCore.App",
        "prefix": "10.0."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "dotnet8-desktop",
      "name": ".NET Desktop Runtime 8.0.34 (x64)",
      "file": "dotnet8.0/windowsdesktop-runtime-8.0.34-win-x64.exe",
      "url": "unpublished:dotnet8.0/windowsdesktop-runtime-8.0.34-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 58431296,
      "version": "8.0.34.36622",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.WindowsDesktop.App",
        "prefix": "8.0."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "dotnet8-aspnet",
      "name": "ASP.NET Core Runtime 8.0.34 (x64)",
      "file": "dotnet8.0/aspnetcore-runtime-8.0.34-win-x64.exe",
      "url": "unpublished:dotnet8.0/aspnetcore-runtime-8.0.34-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 10506336,
      "version": "8.0.34.26523",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.AspNetCore.App",
        "prefix": "8.0."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "dotnetcore31-runtime",
      "name": ".NET Core Runtime 3.1.32 (x64)",
      "file": "dotnetcore31/dotnet-runtime-3.1.32-win-x64.exe",
      "url": "unpublished:dotnetcore31/dotnet-runtime-3.1.32-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 26236328,
      "version": "3.1.32.31915",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.NETCore.App",
        "prefix": "3.1."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    },
    {
      "id": "dotnetcore31-aspnet",
      "name": "ASP.NET Core Runtime 3.1.32 (x64)",
      "file": "dotnetcore31/aspnetcore-runtime-3.1.32-win-x64.exe",
      "url": "unpublished:dotnetcore31/aspnetcore-runtime-3.1.32-win-x64.exe",
      "verify": "sha256",
      "sha256": "unpublished-digest-0000000000000000000000000000000000000000000000",
      "size": 8072056,
      "version": "3.1.32.22566",
      "args": "",
      "detect": {
        "kind": "registry_name_prefix",
        "hive": "HKLM",
        "view": 64,
        "key": "SOFTWARE\\dotnet\\Setup\\InstalledVersions\\x64\\sharedfx\\Microsoft.AspNetCore.App",
        "prefix": "3.1."
      },
      "ok_exit": [0, 1638, 3010, 1641],
      "reboot_exit": [3010, 1641],
      "optional": false
    }
  ]
})json";
  // The view points into static storage, so it stays valid until the process ends, and the caller
  // neither frees nor copies anything. Its length is fixed at compile time and leaves out the
  // literal's closing NUL. The text begins with the line break that follows the opening delimiter,
  // so its first character is not the brace; JSON allows that whitespace, but a byte-for-byte
  // comparison or a digest of the text would include it.
  return kText;
}

}  // namespace orvane::prereq
