; The installer's own messages, in the program's words (UTF-8; NSIS.template.in
; includes this file after choosing the language).
LangString NorvelleRunning ${LANG_JAPANESE} "Norvelle が起動しています。トレイのアイコンのメニューから「終了」を選んでから「再試行」を押してください。"
LangString NorvelleNeedsWindows ${LANG_JAPANESE} "Norvelle は 64 ビット版の Windows 10 以降で動作します。"
LangString NorvelleRemovingOld ${LANG_JAPANESE} "以前のバージョンのファイルを削除しています…"
LangString NorvelleFirewallAdding ${LANG_JAPANESE} "カメラからの接続を受けられるよう、Windows ファイアウォールに Norvelle を登録しています（管理者の確認が表示されます）…"
LangString NorvelleFirewallKept ${LANG_JAPANESE} "Windows ファイアウォールの Norvelle の登録をそのまま使います。"
LangString NorvelleFirewallMissing ${LANG_JAPANESE} "Windows ファイアウォールに Norvelle を登録できませんでした。FTP受信を始めたときに Windows が確認を表示したら「アクセスを許可する」を選んでください。ホットフォルダと転送はこのままで使えます。"
LangString NorvelleFirewallRemoving ${LANG_JAPANESE} "Windows ファイアウォールから Norvelle の登録を削除しています…"
LangString NorvelleShowNotices ${LANG_JAPANESE} "使用しているライブラリのライセンスを表示する"
