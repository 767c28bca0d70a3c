; The Windows installer of the desktop program: per user, no administrator rights.
;
;   makensis -DVERSION=1.1.2 -DSTAGE=<folder> -DOUTFILE=<setup.exe> [-DSIGN=<command>] ombrelune.nsi
;
; STAGE holds ombrelune.exe, WebView2Loader.dll and ombrelune.ico (packaging/windows/make-installer
; puts them there, stripped and signed). SIGN, when given, is run on the uninstaller and on the
; finished setup file with the file's path as its one argument.
;
; Command line of the setup file:
;   (nothing)                 the pages: welcome, components (desktop shortcut), progress, finish
;   /S                        silent: no window at all
;   /P                        passive: only the progress window, no question
;   /UPDATE                   started by the program's self-update, which has just ended: wait
;                             (bounded) for the old program to let go of its files, replace them,
;                             then start the new program
;   /ARGS <arguments...>      last: the arguments the new program is started with, passed on as
;                             written
; Exit codes: 0 installed; 1 cancelled or failed, the installed program untouched; 2 installed,
; but the WebView2 runtime is still missing (silent mode, where no one could be asked).
;
; The uninstaller ("uninstall.exe", /S for silent) removes the program, its shortcuts and its
; entry; the game files and settings stay unless the player ticks the box that removes them.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!ifndef VERSION | STAGE | OUTFILE
    !error "makensis needs -DVERSION=, -DSTAGE= and -DOUTFILE="
!endif

!define PRODUCT "Ombrelune"
!define PUBLISHER "Ombrelune"
!define APP_ID "com.ombrelune.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; The WebView2 runtime's client, as the runtime's documentation tells installers to look for it:
; its "pv" value under EdgeUpdate, per machine (the 32-bit registry view on 64-bit Windows) or
; per user.
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_BOOTSTRAPPER "MicrosoftEdgeWebview2Setup.exe"
!define RUNTIME_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
!define RUNTIME_PAGE "https://developer.microsoft.com/en-us/microsoft-edge/webview2/"
; How long /UPDATE waits for the old program to end, in tenths of a second.
!define OLD_PROGRAM_WAIT 300

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!ifdef SIGN
    !uninstfinalize '${SIGN} "%1"'
    !finalize '${SIGN} "%1"'
!endif

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "${PUBLISHER}"

Var Passive        ; 1 with /P
Var Updating       ; 1 with /UPDATE
Var RelaunchArgs   ; what follows /ARGS, as written
Var Failure        ; why the files could not be put in place, empty while all goes well
Var RuntimeMissing ; 1 when the runtime is still missing at the end

!define MUI_ICON "${STAGE}\ombrelune.ico"
!define MUI_UNICON "${STAGE}\ombrelune.ico"
!define MUI_ABORTWARNING

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassiveMode
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassiveMode
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipInPassiveMode
!define MUI_FINISHPAGE_RUN "$INSTDIR\ombrelune.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir o ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

; ---------------------------------------------------------------------------------------------
; The command line

; $R9: the position of the token NEEDLE in HAYSTACK (between blanks or at either end, letter
; case ignored), or -1.
!macro FindToken HAYSTACK NEEDLE
    Push "${NEEDLE}"
    Push "${HAYSTACK}"
    Call FindToken
!macroend
Function FindToken
    Exch $R0 ; haystack
    Exch
    Exch $R1 ; needle
    Push $R2
    Push $R3
    Push $R4
    StrLen $R4 $R1
    StrCpy $R9 -1
    StrCpy $R2 0
    ${Do}
        StrCpy $R3 $R0 $R4 $R2
        ${If} $R3 == ""
            ${Break}
        ${EndIf}
        ${If} $R3 == $R1
            IntOp $R3 $R2 - 1
            ${If} $R2 == 0
                StrCpy $R3 " "
            ${Else}
                StrCpy $R3 $R0 1 $R3
            ${EndIf}
            ${If} $R3 == " "
                IntOp $R3 $R2 + $R4
                StrCpy $R3 $R0 1 $R3
                ${If} $R3 == " "
                ${OrIf} $R3 == ""
                    StrCpy $R9 $R2
                    ${Break}
                ${EndIf}
            ${EndIf}
        ${EndIf}
        IntOp $R2 $R2 + 1
    ${Loop}
    Pop $R4
    Pop $R3
    Pop $R2
    Pop $R1
    Pop $R0
FunctionEnd

Function .onInit
    StrCpy $Passive 0
    StrCpy $Updating 0
    StrCpy $RelaunchArgs ""
    StrCpy $Failure ""
    StrCpy $RuntimeMissing 0
    ${GetParameters} $R0
    ; Everything after the first /ARGS belongs to the program; the flags come before it.
    StrCpy $R1 $R0
    !insertmacro FindToken $R0 "/ARGS"
    ${If} $R9 >= 0
        StrCpy $R1 $R0 $R9
        IntOp $R9 $R9 + 6
        StrCpy $RelaunchArgs $R0 "" $R9
    ${EndIf}
    !insertmacro FindToken $R1 "/P"
    ${If} $R9 >= 0
        StrCpy $Passive 1
        SetAutoClose true
    ${EndIf}
    !insertmacro FindToken $R1 "/UPDATE"
    ${If} $R9 >= 0
        StrCpy $Updating 1
    ${EndIf}
FunctionEnd

Function SkipInPassiveMode
    ${If} $Passive == 1
        Abort
    ${EndIf}
FunctionEnd

; A message box that asks nothing: shown unless the setup runs silently.
!macro Tell TEXT
    MessageBox MB_OK|MB_ICONEXCLAMATION "${TEXT}" /SD IDOK
!macroend

; ---------------------------------------------------------------------------------------------
; Waiting for the old program (/UPDATE)

; A running program's file cannot be opened for writing; once it can, the program has ended.
Function WaitForOldProgram
    ${IfNot} ${FileExists} "$INSTDIR\ombrelune.exe"
        Return
    ${EndIf}
    DetailPrint "Esperando o ${PRODUCT} fechar..."
    StrCpy $R0 0
    ${Do}
        ClearErrors
        FileOpen $R1 "$INSTDIR\ombrelune.exe" a
        ${IfNot} ${Errors}
            FileClose $R1
            Return
        ${EndIf}
        IntOp $R0 $R0 + 1
        ${If} $R0 >= ${OLD_PROGRAM_WAIT}
            ; Going on anyway: a file still in use makes its replacement fail, which keeps the
            ; old program whole.
            DetailPrint "O ${PRODUCT} continua aberto."
            Return
        ${EndIf}
        Sleep 100
    ${Loop}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Putting the files in place: every new file is written beside the old one first, then each is
; swapped in with one call; when a swap fails, the files swapped so far are put back, so the
; installed program is either the old one or the new one, never a mix.

!macro StageFile NAME
    ${If} $Failure == ""
        ClearErrors
        Delete "$INSTDIR\${NAME}.new"
        File "/oname=$INSTDIR\${NAME}.new" "${STAGE}\${NAME}"
        ${If} ${Errors}
            StrCpy $Failure "não foi possível gravar $INSTDIR\${NAME}"
        ${EndIf}
    ${EndIf}
!macroend

; Sets $R9 to 1 when NAME was swapped in, to 0 when it failed (and NAME is as it was).
Function SwapFile
    Exch $R0 ; the file's name
    StrCpy $R9 0
    Delete "$INSTDIR\$R0.old"
    ${If} ${FileExists} "$INSTDIR\$R0"
        ; One call, which keeps the old file as NAME.old for the way back.
        System::Call 'kernel32::ReplaceFileW(w "$INSTDIR\$R0", w "$INSTDIR\$R0.new", w "$INSTDIR\$R0.old", i 0, p 0, p 0) i .r0'
        ${If} $0 != 0
            StrCpy $R9 1
        ${ElseIfNot} ${FileExists} "$INSTDIR\$R0"
            ; Moved aside, but the new file not moved in: the old one goes back.
            System::Call 'kernel32::MoveFileExW(w "$INSTDIR\$R0.old", w "$INSTDIR\$R0", i 0) i .r0'
        ${EndIf}
    ${Else}
        System::Call 'kernel32::MoveFileExW(w "$INSTDIR\$R0.new", w "$INSTDIR\$R0", i 0) i .r0'
        ${If} $0 != 0
            StrCpy $R9 1
        ${EndIf}
    ${EndIf}
    Pop $R0
FunctionEnd

; Undoes a swap: the old file back in place (or none, where there was none).
Function UnswapFile
    Exch $R0
    ${If} ${FileExists} "$INSTDIR\$R0.old"
        System::Call 'kernel32::MoveFileExW(w "$INSTDIR\$R0.old", w "$INSTDIR\$R0", i 1) i .r0'
    ${Else}
        Delete "$INSTDIR\$R0"
    ${EndIf}
    Pop $R0
FunctionEnd

; The program's files, in the order they are swapped in: the program itself last, so that it is
; never started beside an older loader.
!define FILES_SWAPPED "WebView2Loader.dll|uninstall.exe|ombrelune.exe|"

; Splits the list in $R8 ("a|b|c|"): its first name into $R7, the rest back into $R8.
Function SplitFirstName
    StrCpy $R2 0
    ${Do}
        StrCpy $R3 $R8 1 $R2
        ${If} $R3 == "|"
        ${OrIf} $R3 == ""
            ${Break}
        ${EndIf}
        IntOp $R2 $R2 + 1
    ${Loop}
    StrCpy $R7 $R8 $R2
    IntOp $R2 $R2 + 1
    StrCpy $R8 $R8 "" $R2
FunctionEnd

Function SwapAll
    StrCpy $R5 "${FILES_SWAPPED}"
    StrCpy $R6 "" ; the files swapped so far, newest first, same form
    ${Do}
        ${If} $R5 == ""
            ${Break}
        ${EndIf}
        StrCpy $R8 $R5
        Call SplitFirstName
        StrCpy $R5 $R8
        Push $R7
        Call SwapFile
        ${If} $R9 != 1
            StrCpy $Failure "não foi possível substituir $INSTDIR\$R7 (está em uso?)"
            ${Break}
        ${EndIf}
        StrCpy $R6 "$R7|$R6"
    ${Loop}
    ${If} $Failure != ""
        ; Back to the old program, newest swap first.
        ${Do}
            ${If} $R6 == ""
                ${Break}
            ${EndIf}
            StrCpy $R8 $R6
            Call SplitFirstName
            StrCpy $R6 $R8
            Push $R7
            Call UnswapFile
        ${Loop}
    ${EndIf}
FunctionEnd

!macro CleanUp SUFFIX
    Delete "$INSTDIR\WebView2Loader.dll${SUFFIX}"
    Delete "$INSTDIR\uninstall.exe${SUFFIX}"
    Delete "$INSTDIR\ombrelune.exe${SUFFIX}"
!macroend

; ---------------------------------------------------------------------------------------------
; The WebView2 runtime

; $R9: 1 when the runtime is installed for this user or for the machine.
Function FindRuntime
    StrCpy $R9 0
    SetRegView 64
    ReadRegStr $R0 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
    ${If} $R0 == ""
        ReadRegStr $R0 HKLM "SOFTWARE\${RUNTIME_CLIENT}" "pv"
    ${EndIf}
    ${If} $R0 == ""
    ${OrIf} $R0 == "0.0.0.0"
        ReadRegStr $R0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
    ${EndIf}
    ${If} $R0 != ""
    ${AndIf} $R0 != "0.0.0.0"
        StrCpy $R9 1
    ${EndIf}
FunctionEnd

; Runs the runtime's bootstrapper: the one shipped beside this setup file, else one downloaded
; from Microsoft. $R9: 1 when the runtime is there afterwards.
Function InstallRuntime
    StrCpy $R8 "$EXEDIR\${RUNTIME_BOOTSTRAPPER}"
    ${IfNot} ${FileExists} $R8
        DetailPrint "Baixando o instalador do WebView2 Runtime..."
        InitPluginsDir
        StrCpy $R8 "$PLUGINSDIR\${RUNTIME_BOOTSTRAPPER}"
        System::Call 'urlmon::URLDownloadToFileW(p 0, w "${RUNTIME_BOOTSTRAPPER_URL}", w "$R8", i 0, p 0) i .r0'
        ${If} $0 != 0
            DetailPrint "Não foi possível baixar o instalador do WebView2 Runtime."
            StrCpy $R9 0
            Return
        ${EndIf}
    ${EndIf}
    DetailPrint "Instalando o WebView2 Runtime..."
    ExecWait '"$R8" /silent /install' $R1
    DetailPrint "O instalador do WebView2 Runtime terminou com o código $R1."
    Call FindRuntime
    ${If} $R9 != 1
    ${AndIf} $R1 == 0
        ; Its registry entry may lag behind its exit; a clean exit is taken at its word.
        StrCpy $R9 1
    ${EndIf}
FunctionEnd

Function OfferRuntime
    Call FindRuntime
    ${If} $R9 == 1
        Return
    ${EndIf}
    ${If} $Passive != 1
        MessageBox MB_YESNO|MB_ICONQUESTION "O ${PRODUCT} precisa do WebView2 Runtime da Microsoft, que não está instalado neste computador.$\n$\nInstalar o WebView2 Runtime agora?" /SD IDYES IDYES install
        StrCpy $RuntimeMissing 1
        !insertmacro Tell "Sem o WebView2 Runtime o ${PRODUCT} não abre. Você pode instalá-lo depois pela página da Microsoft:$\n${RUNTIME_PAGE}"
        Return
    ${EndIf}
    install:
    Call InstallRuntime
    ${If} $R9 == 1
        Return
    ${EndIf}
    StrCpy $RuntimeMissing 1
    DetailPrint "O WebView2 Runtime não foi instalado; baixe-o em ${RUNTIME_PAGE}"
    ${IfNot} ${Silent}
        ExecShell "open" "${RUNTIME_PAGE}"
    ${EndIf}
    !insertmacro Tell "Não foi possível instalar o WebView2 Runtime, de que o ${PRODUCT} precisa. A página de download da Microsoft foi aberta no navegador:$\n${RUNTIME_PAGE}"
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Installing

Section "${PRODUCT}" SectionProgram
    SectionIn RO
    SetOutPath "$INSTDIR"
    ${If} $Updating == 1
        Call WaitForOldProgram
    ${EndIf}

    DetailPrint "Copiando os arquivos..."
    !insertmacro StageFile "ombrelune.exe"
    !insertmacro StageFile "WebView2Loader.dll"
    ${If} $Failure == ""
        Delete "$INSTDIR\uninstall.exe.new"
        WriteUninstaller "$INSTDIR\uninstall.exe.new"
        ${IfNot} ${FileExists} "$INSTDIR\uninstall.exe.new"
            StrCpy $Failure "não foi possível gravar $INSTDIR\uninstall.exe"
        ${EndIf}
    ${EndIf}
    ${If} $Failure == ""
        Call SwapAll
    ${EndIf}
    !insertmacro CleanUp ".new"
    ${If} $Failure != ""
        DetailPrint "Falhou: $Failure"
        !insertmacro CleanUp ".old"
        ${If} $Updating == 1
            !insertmacro Tell "A atualização do ${PRODUCT} não foi concluída ($Failure); a versão instalada continua funcionando."
        ${Else}
            !insertmacro Tell "Não foi possível instalar o ${PRODUCT}: $Failure."
        ${EndIf}
        Call RelaunchAfterUpdate
        SetErrorLevel 1
        Quit
    ${EndIf}
    ; A file still held by someone goes when Windows starts again.
    Delete /REBOOTOK "$INSTDIR\WebView2Loader.dll.old"
    Delete /REBOOTOK "$INSTDIR\uninstall.exe.old"
    Delete /REBOOTOK "$INSTDIR\ombrelune.exe.old"

    CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\ombrelune.exe" "" "$INSTDIR\ombrelune.exe" 0

    ; The entry in the user's installed programs.
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ombrelune.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $R0 $R1 $R2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$R0"

    ; An update replaces a program that was running, which found its runtime or said it did
    ; not; it asks nothing and fetches nothing besides.
    ${If} $Updating != 1
        Call OfferRuntime
    ${EndIf}
SectionEnd

Section "Atalho na área de trabalho" SectionDesktop
    ${If} $Updating != 1
        CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\ombrelune.exe" "" "$INSTDIR\ombrelune.exe" 0
    ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SectionProgram} "O programa ${PRODUCT}, o atalho no menu Iniciar e a entrada em Programas instalados."
    !insertmacro MUI_DESCRIPTION_TEXT ${SectionDesktop} "Um atalho para o ${PRODUCT} na área de trabalho."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; Started again after an update, with the arguments it had; after a failed update too, so the
; player is back where they were, with the old program.
Function RelaunchAfterUpdate
    ${If} $Updating == 1
        Exec '"$INSTDIR\ombrelune.exe" $RelaunchArgs'
    ${EndIf}
FunctionEnd

Function .onInstSuccess
    Call RelaunchAfterUpdate
    ${If} $RuntimeMissing == 1
    ${AndIf} ${Silent}
        SetErrorLevel 2
    ${EndIf}
FunctionEnd

; ---------------------------------------------------------------------------------------------
; Uninstalling

Section "un.${PRODUCT}" UnSectionProgram
    SectionIn RO
    Delete "$INSTDIR\ombrelune.exe"
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\${PRODUCT}.lnk"
    Delete "$DESKTOP\${PRODUCT}.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Off unless ticked: a silent uninstall keeps them.
Section /o "un.Arquivos do jogo e configurações" UnSectionData
    RMDir /r "$LOCALAPPDATA\${APP_ID}"
    RMDir /r "$APPDATA\${APP_ID}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${UnSectionProgram} "O programa, seus atalhos e sua entrada em Programas instalados."
    !insertmacro MUI_DESCRIPTION_TEXT ${UnSectionData} "Também os arquivos do jogo baixados e as configurações do ${PRODUCT}. Sem esta opção eles ficam, prontos para uma nova instalação."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
