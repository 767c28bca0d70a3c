# For a Windows developer on a machine with the WebView2 runtime, and for CI's Windows runner:
# runs the checks of the Windows port that need the runtime, which the Linux build can only
# prepare. Copy the windows preset's build of the check program to the Windows machine and run:
#
#   powershell -ExecutionPolicy Bypass -File windows-webview2-check.ps1 -Build <folder>
#
# <folder> holds ombrelune-webview2-check.exe and WebView2Loader.dll (build\windows\src\platform\
# windows\webview2 of the windows preset). The program opens a window for a few seconds and
# prints one PASS or FAIL line per check; meanwhile this script reads the command line of the
# web view's browser process, then checks what the program left on disk and prints the checks
# that need a person. Exit code 0 when every automatic check passed.
param([Parameter(Mandatory = $true)][string]$Build)

$ErrorActionPreference = 'Stop'
$program = Join-Path $Build 'ombrelune-webview2-check.exe'
foreach ($file in @($program, (Join-Path $Build 'WebView2Loader.dll'))) {
    if (-not (Test-Path $file)) { throw "missing: $file" }
}
$data = Join-Path $env:LOCALAPPDATA 'com.ombrelune.webview2-check'
# Switches the check program gives its browser process, as the program gives its own.
$arguments = @('--disable-background-timer-throttling', '--disable-renderer-backgrounding',
    '--autoplay-policy=no-user-gesture-required')

$output = Join-Path ([System.IO.Path]::GetTempPath()) "ombrelune-webview2-check-$PID.txt"
$process = Start-Process -FilePath $program -NoNewWindow -PassThru -RedirectStandardOutput $output
$null = $process.Handle  # keeps the exit code readable once the process has ended
$browserSeen = $false
$argumentsSeen = $false
while (-not $process.HasExited) {
    $browsers = Get-CimInstance Win32_Process -Filter "Name = 'msedgewebview2.exe'" |
        Where-Object { $_.CommandLine -and $_.CommandLine.Contains($data) }
    foreach ($browser in $browsers) {
        $browserSeen = $true
        $missing = $arguments | Where-Object { -not $browser.CommandLine.Contains($_) }
        if (-not $missing) { $argumentsSeen = $true }
    }
    Start-Sleep -Milliseconds 200
}
$process.WaitForExit()
$code = $process.ExitCode
Get-Content $output | ForEach-Object { Write-Output $_ }
Remove-Item $output

function Report([string]$name, [bool]$passed) {
    if ($passed) { Write-Output "PASS $name" }
    else { Write-Output "FAIL $name"; $script:code = 1 }
}
Report 'a browser process was started for the given data folder' $browserSeen
Report 'the browser process carries the browser arguments' $argumentsSeen
# The browser data folder is the one the window was given, and the runtime wrote its profile there.
Report 'browser data in the given folder' (Test-Path (Join-Path $data 'EBWebView'))

Write-Output ''
Write-Output 'By hand, in ombrelune.exe (see docs/windows-port.md):'
Write-Output '  - the window opens dark (#100F18), never white, frameless, 1366x768, centred on the'
Write-Output '    work area'
Write-Output '  - dragging the title bar moves it; each edge and corner resizes it while the page'
Write-Output '    shows, never below 960x600; maximised, the page reaches the screen edges'
Write-Output '  - minimised and restored, the page keeps its size and state (no blank flash)'
Write-Output '  - Alt+Tab away and back: keys typed go to the page at once, without a click'
Write-Output '  - the game''s full-screen button (requestFullscreen) fills the screen and Esc brings'
Write-Output '    the window back as it was; the settings still show the stored mode'
Write-Output '  - ending the page''s renderer (Task Manager, Details, a msedgewebview2.exe with'
Write-Output '    --type=renderer) brings the entry page back; ending the browser process (the'
Write-Output '    msedgewebview2.exe without --type) brings it back in a new web view'
Write-Output '  - on a 150% monitor the window keeps its logical size; moving it to another'
Write-Output '    monitor keeps it too'
Write-Output '  - game files come from disk: the game site''s log shows no request for them, from'
Write-Output '    the pages, their workers, service workers and frames alike'
Write-Output '  - a video or sound of the game plays and seeks (range requests answered)'
Write-Output '  - without the runtime (another user account, or uninstalled): the task dialog'
Write-Output '    "Error" with its link; OK ends the program without a window'
exit $code
