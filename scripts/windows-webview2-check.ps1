# For a Windows developer on a machine with the WebView2 runtime: runs the checks of the Windows
# port that need the runtime, which the Linux build can only prepare. Copy the windows preset's
# build of the check program to the Windows machine and run:
#
#   powershell -ExecutionPolicy Bypass -File windows-webview2-check.ps1 -Build <folder>
#
# <folder> holds ombrelune-webview2-check.exe and WebView2Loader.dll (build\windows\src\platform\
# windows\webview2 of the windows preset). The program opens a window for a few seconds and
# prints one PASS or FAIL line per check; this script then checks what it left on disk and prints
# the checks that need a person. Exit code 0 when every automatic check passed.
param([Parameter(Mandatory = $true)][string]$Build)

$ErrorActionPreference = 'Stop'
$program = Join-Path $Build 'ombrelune-webview2-check.exe'
foreach ($file in @($program, (Join-Path $Build 'WebView2Loader.dll'))) {
    if (-not (Test-Path $file)) { throw "missing: $file" }
}

$output = & $program
$code = $LASTEXITCODE
$output | ForEach-Object { Write-Output $_ }

# The browser data folder is the one the window was given, and the runtime wrote its profile there.
$data = Join-Path $env:LOCALAPPDATA 'com.ombrelune.webview2-check'
$profile = Join-Path $data 'EBWebView'
if (Test-Path $profile) { Write-Output 'PASS browser data in the given folder' }
else { Write-Output "FAIL no EBWebView folder under $data"; $code = 1 }

Write-Output ''
Write-Output 'By hand, in ombrelune.exe once it is built (see docs/windows-port.md):'
Write-Output '  - the window opens dark (#100F18), frameless, 1366x768, centred on the work area'
Write-Output '  - dragging the title bar moves it; its edges resize it, never below 960x600'
Write-Output '  - on a 150% monitor the window keeps its logical size; moving it to another'
Write-Output '    monitor keeps it too'
Write-Output '  - game files come from disk: the game site''s log shows no request for them'
Write-Output '  - the command line of the web view''s browser process (Task Manager, Details,'
Write-Output '    column "Command line") carries the 217-character browser arguments'
Write-Output '  - without the runtime (another user account, or uninstalled): the task dialog'
Write-Output '    "Error" with its link; OK ends the program without a window'
exit $code
