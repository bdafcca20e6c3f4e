#!/usr/bin/env python3
"""Writes the language files and the built-in table of the language table from one list.

Run from anywhere: python3 languages/make_languages.py
Outputs: languages/CHS_2052.lng (UTF-16LE with byte-order mark), languages/EN_1033.lng
(ASCII, readable in any locale's code set) and i18n/ResStrsTable.inc (the built-in texts).
"""
import os

# The language table: key, built-in (Simplified Chinese) text, English text, read default is empty.
# Built-in texts of the installation settings are the same in both languages.
TEXTS = [
    ('K_Set_No', '修改失败', 'Change failed', False),
    ('P_MSGTitle', '提示', 'Notice', False),
    ('K_Dead', 'USBKey已锁死', 'The USBKey is locked', False),
    ('K_PIN_Error', '口令不正确', 'Wrong PIN', False),
    ('K_Try_Time', '您还有%d次机会', 'You have %d tries left', False),
    ('K_DEL_YES_NO', '确定要删除吗？', 'Are you sure you want to delete it?', False),
    ('K_DEL_Error', '删除容器失败', 'Deleting the container failed', False),
    ('K_ErrorCODE_Str', ' ErrorCode :String= ', ' Error code ', False),
    ('K_spec_mode1', '容器中交换密钥证书已存在', 'The container already holds a key-exchange certificate', False),
    ('K_spec_mode2', '容器中签名证书已存在', 'The container already holds a signature certificate', False),
    ('K_Import_Error', '导入证书失败', 'Importing the certificate failed', False),
    ('K_OldCheck', '原口令不正确,您还有%d次重试机会', 'The old PIN is wrong, you have %d tries left', False),
    ('K_Info_hardwareVer', '硬件版本', 'Hardware version', False),
    ('K_Logout', '登出', 'Log out', False),
    ('K_GetKeyInfo_Error', '获取USBKey信息失败', 'Cannot read the USBKey', False),
    ('K_GetKeyCert_Error', '获取证书信息错误', 'Reading the certificate information failed', False),
    ('K_Null_cont', '(无容器)', '(no container)', False),
    ('K_Cont', '(容器)', '(container)', False),
    ('K_Cont_NullName', '容器名称不能为空', 'The container name must not be empty', False),
    ('K_Cert_mode1', '密钥交换证书', 'Key-exchange certificate', False),
    ('K_Cert_mode2', '签名证书', 'Signature certificate', False),
    ('K_RSA_Pub', '公钥', 'Public key', False),
    ('K_RSA_Pri', '私钥', 'Private key', False),
    ('K_Set_Yes', '修改成功', 'Change succeeded', False),
    ('I_SelectCert', '请选择正确的证书！', 'Please choose a valid certificate!', False),
    ('K_Info_labelName', 'USBKey名称', 'USBKey name', False),
    ('K_Info_Sn', '序列号', 'Serial number', False),
    ('K_Info_manufacture', '生产厂商', 'Manufacturer', False),
    ('K_Info_model', '产品型号', 'Model', False),
    ('K_Info_maxPinLen', '最大密码长度', 'Maximum PIN length', False),
    ('K_Info_minPinLen', '最小密码长度', 'Minimum PIN length', False),
    ('K_Info_totalMemory', '总空间', 'Total memory', False),
    ('K_Info_freeMemory', '剩余空间', 'Free memory', False),
    ('Main_Form_Groupbox', '证书', 'Certificates', False),
    ('K_Info_firmVer', '固件版本', 'Firmware version', False),
    ('S_System_Ver', '操作系统版本', 'Operating system', False),
    ('S_IE_Ver', '浏览器版本', 'Browser version', False),
    ('S_KeyTryTime', 'USBKey口令剩余重试次数', 'USBKey PIN tries left', False),
    ('S_Key_Dead_Yes', '已锁死', 'Locked', False),
    ('S_Key_Dead_No', '未锁死', 'Not locked', False),
    ('S_Key_Dead_State', 'USBKey口令是否被锁', 'USBKey PIN locked', False),
    ('S_CSP_Install', '已安装', 'Installed', False),
    ('S_CSP_NullInstall', '未安装', 'Not installed', False),
    ('S_CSP_State', 'CSP安装', 'Provider installed', False),
    ('S_CSP_Ver', 'CSP版本', 'Provider version', False),
    ('S_PKCS11_Ver', 'PKCS11版本', 'PKCS#11 version', False),
    ('About_Form_Label_URL', '网址', 'Web site', False),
    ('About_Form_Label_Email', '邮箱', 'E-mail', False),
    ('I_CertPINError', '证书文件或访问密码有误', 'The certificate file or its password is wrong', False),
    ('I_CertFileError', '证书文件无效，请重新选择', 'The certificate file is not valid, please choose another one', False),
    ('S_PIN_equal', '新口令和确认口令必须相同！', 'The new PIN and its confirmation must be the same!', False),
    ('C_Btn_Confirm', '确定', 'OK', False),
    ('C_Btn_Cancel', '取消', 'Cancel', False),
    ('CSP11Name', 'Z8ProCSP11.dll', 'libsofthsm2.so', False),
    ('PKCS11Name', 'z8pro_pkcs11.dll', 'libsofthsm2.so', False),
    ('PROVIDER_NAME', 'Corvane Quorel Z8Pro CSP V1.1', 'Corvane Quorel Z8Pro CSP V1.1', False),
    ('Import_Form_RBtn_CertMode2', '签名(用于签名/验证)', 'Signature (for signing and verifying)', False),
    ('KeyName_Form_Lable', '请输入新USBKey名称：', 'Enter the new USBKey name', False),
    ('Main_Form_Treeview', 'USBKey列表', 'USBKey list', False),
    ('Main_Form_ListView_Item1', '字段', 'Field', False),
    ('Main_Form_ListView_ITem2', '值', 'Value', False),
    ('Main_Form_btn_Refresh', '刷新', 'Refresh', False),
    ('Main_Form_btn_SetUPIN', '修改USB Key口令', 'Change PIN', False),
    ('Main_Form_btn_SetKeyName', '修改USB Key名称', 'Rename key', False),
    ('Main_Form_btn_Import', '导入证书', 'Import', False),
    ('Main_Form_btn_Del', '删除容器', 'Delete', False),
    ('Main_Form_PopupMenu_CheceSystem', '系统信息', 'System information', False),
    ('Main_Form_PopupMenu_About', '关于', 'About', False),
    ('UPINSet_Form_NewPIN1', '新口令：', 'New PIN', False),
    ('UPINSet_Form_NewPIN2', '确认口令：', 'Confirm PIN', False),
    ('About_Form_label_CopyRight', 'Copyright (C) 2026 The usbkey-admin developers', 'Copyright (C) 2026 The usbkey-admin developers', False),
    ('About_Form_Label_URL_Info', 'https://usbkey-admin.example.org/', 'https://usbkey-admin.example.org/', False),
    ('About_Form_Label_Email_Info', 'support@usbkey-admin.example.org', 'support@usbkey-admin.example.org', False),
    ('CheckSys_Form_lv_Item1', '系统检测', 'System check', False),
    ('CheckSys_Form_lv_Item2', '状态', 'State', False),
    ('Import_Form_GroupBox1', '选择要导入的证书(只支持PKCS#12 pfx格式证书)', 'Choose the certificate to import (PKCS#12 pfx only)', False),
    ('Import_Form_GroupBox2', '选择容器', 'Choose a container', False),
    ('Import_Form_GroupBox3', '用途', 'Usage', False),
    ('Import_Form_Btn_Load', '浏览', 'Browse', False),
    ('Import_Form_Lable_Pwd', '证书访问密码', 'Certificate password', False),
    ('Import_Form_RBtn_New', '新建容器：', 'New container:', False),
    ('Import_Form_RBtn_Old', '使用已有容器：', 'Existing container:', False),
    ('Import_Form_Btn_Random', '随机生成容器名', 'Random name', False),
    ('Import_Form_RBtn_CertMode1', '密钥交换(用于加密/解密及其它)', 'Key exchange (encryption, decryption, other)', False),
    ('P_Caption', 'PKI管理工具   ', 'PKI Management Tool   ', False),
    ('Login_Form_label_keyname', '您准备登录的USBKey为：', 'You are logging in to the USBKey', False),
    ('Lonin_Form_lable_Key', '口令：', 'PIN', False),
    ('Login_Form_btn_OK', '登录(&L)', '&Log in', False),
    ('UPINSet_Form_OldPIN', '原口令：', 'Old PIN', False),
    ('Config_Form_Language', '语言', 'Language', True),
    ('Main_Form_btn_Output', '导出证书', 'Export', True),
    ('OutPut_OK', '导出成功', 'Export succeeded', True),
    ('FontName', '宋体', 'Sans Serif', True),
    ('FontSize', '9', '9', True),
    ('SOPIN_Error', '原SO PIN码不正确', 'The old SO PIN is wrong', True),
    ('Change_No', '操作失败', 'Operation failed', True),
    ('Change_Yes', '操作成功', 'Operation succeeded', True),
    ('SOPIN_E2', 'SO PIN不符合长度要求！', 'The SO PIN does not meet the length requirement!', True),
    ('UPIN_E2', '用户PIN码不符合长度要求！', 'The user PIN does not meet the length requirement!', True),
    ('K_Init_Info', '初始化后USBKey中证书将清除', 'Initialising clears the certificates on the USBKey', True),
    ('K_Init_try', '是否继续初始化？', 'Continue initialising?', True),
    ('K_User_error', '用户PIN码不正确', 'Wrong user PIN', True),
    ('ISOFile_error', 'ISO文件不存在', 'The ISO file does not exist', True),
    ('ISO_Down_Yes', '下载成功', 'Download succeeded', True),
    ('ISo_Down_No', '下载失败', 'Download failed', True),
    ('Admin_btn_Init', '初始化', 'Initialise', True),
    ('Admin_btn_SOPIN', '修改SO PIN', 'Change SO PIN', True),
    ('Admin_btn_Unlock', '解锁', 'Unlock', True),
    ('Admin_btn_DownISO', '下载ISO', 'Download ISO', True),
    ('Admin_label_TryCount', '最大重试次数', 'Maximum retries', True),
    ('Admin_label_SOPIN', 'SO PIN', 'SO PIN', True),
    ('Admin_label_UPIN', '用户密码', 'User PIN', True),
    ('btn_ViewCert', '显示证书', 'Show', True),
    ('Admin_Name', '管理员', 'Administrator', True),
    ('C_btn_Set', '修改', 'Change', True),
    ('Admin_label_OldSOPIN', '原SO PIN', 'Old SO PIN', True),
    ('Admin_label_NewSOPIN1', '新SO PIN', 'New SO PIN', True),
    ('Admin_label_NewSOPIN2', '确认SO PIN', 'Confirm SO PIN', True),
    ('Admin_label_NewUPIN1', '新用户密码', 'New user PIN', True),
    ('Admin_label_NewUPIN2', '确认用户密码', 'Confirm user PIN', True),
    ('Admin_label_ISOPath', '选择ISO文件', 'ISO file', True),
    ('K_Info_Issuer', '发行者', 'Issuer', True),
    ('K_Info_SOPIN_maxPinLen', 'SO PIN最大密码长度', 'SO PIN maximum length', True),
    ('K_Info_SOPIN_minPinLen', 'SO PIN最小密码长度', 'SO PIN minimum length', True),
    ('K_Info_SOPIN_TryCount', 'SO PIN最大重试次数', 'SO PIN maximum retries', True),
    ('K_Info_Base', '基本信息', 'Basic information', True),
    ('K_pkcs11Init_Error', 'pkcs11初始化失败', 'PKCS#11 initialisation failed', True),
    ('K_Cert_Reg', '注册证书', 'Register', True),
    ('K_Cert_UnReg', '注销证书', 'Unregister', True),
    ('K_Len_Error', '参数超出范围', 'Parameter out of range', True),
    ('K_OutSpace_Error', '空间不足', 'Not enough space on the USBKey', True),
    ('K_Cont_Name_Error', '容器名称相同，创建失败', 'A container of that name exists, creation failed', True),
]

# Texts of our own, after the table above: conditions the program reports that the table
# has no text for.
OWN_TEXTS = [
    ('K_Blank_Key', '未初始化的USBKey', 'Uninitialised key', True),
    ('ISO_Down_Busy', '正在向USBKey写入ISO文件，要中断写入并关闭窗口吗？',
     'An ISO image is being written to the USBKey. Stop writing and close the window?', True),
    ('K_Cont_Name_Invalid', '容器名称不能含有控制字符或“*”',
     'A container name cannot hold control characters or "*"', True),
    ('K_Import_Key_Refused', '此USBKey不接受导入的私钥，只使用它自己生成的密钥：请在USBKey上生成密钥对并安装其证书',
     'This USBKey takes no imported private key, only keys it makes itself: make a key pair on it and install its certificate', True),
    ('K_Gen_Btn', '生成密钥对', 'Key pair', True),
    ('K_Install_Btn', '安装证书', 'Install', True),
    ('K_Gen_Title', '在USBKey上生成密钥对并申请证书', 'Generate a key pair on the USBKey and request its certificate', True),
    ('K_Gen_Type', '密钥类型', 'Key type', True),
    ('K_Gen_Subject', '证书请求的主题', 'Subject of the request', True),
    ('K_Gen_CN', '通用名称', 'Common name', True),
    ('K_Gen_O', '组织', 'Organisation', True),
    ('K_Gen_OU', '部门', 'Unit', True),
    ('K_Gen_Email', '电子邮件', 'E-mail', True),
    ('K_Gen_OK', '生成', 'Generate', True),
    ('K_Gen_No_Types', '此USBKey不能生成密钥对', 'This USBKey cannot generate key pairs', True),
    ('K_Gen_CN_Required', '请输入通用名称', 'Enter a common name', True),
    ('K_Gen_Email_Invalid', '电子邮件地址只能含有ASCII字符', 'An e-mail address can only hold ASCII characters', True),
    ('K_Gen_Replace', '该容器的这类证书位置已有证书或密钥对。要替换吗？原有的证书和密钥将被删除。',
     'This kind already holds a certificate or a key pair in that container. Replace it? '
     'Its certificate and keys are deleted.', True),
    ('K_Gen_Error', '生成密钥对失败', 'Generating the key pair failed', True),
    ('K_Req_Error', '生成证书请求失败', 'Creating the certificate request failed', True),
    ('K_Req_Title', '证书请求', 'Certificate request', True),
    ('K_Req_Info', '密钥对已在USBKey上生成，私钥不会离开USBKey。请将下面的请求发送给证书颁发机构，收到证书后点击“安装证书”。',
     'The key pair was made on the USBKey; its private key never leaves it. Send the request below to '
     'your certification authority and press Install when its certificate arrives.', True),
    ('K_Req_Copy', '复制', 'Copy', True),
    ('K_Req_Close', '关闭', 'Close', True),
    # The key-pair page's own fields, as a screen reader names them, and what the page
    # says before anything is made.
    ('K_Gen_Container_Name', '新容器的名称', 'Name of the new container', True),
    ('K_Gen_Existing_Name', '已有的容器', 'Existing container', True),
    ('K_Gen_Note', '密钥对在USBKey上生成并留在其中，私钥不会离开USBKey。证书请求随后显示，可以现在保存，'
     '也可以以后保存或发送：在证书列表中选择该密钥对，点击“证书请求”。',
     'The key pair is made on the USBKey and stays there; its private key never leaves it. Its request '
     'is shown next: save it now, or save or send it later by selecting the key pair in the certificate '
     'tree and pressing Request.', True),
    # A request made again for a key pair that waits for its certificate.
    ('K_Req_Btn', '证书请求', 'Request', True),
    ('K_Req_OK', '生成请求', 'Make the request', True),
    ('K_Req_Save', '保存...', 'Save...', True),
    ('K_Req_Filter', '证书请求', 'Certificate request', True),
    ('K_Req_Not_Saved', '请求尚未保存。以后仍可在证书列表中选择该密钥对，点击“证书请求”再次显示和保存。',
     'The request is not saved. You can show and save it again later: select the key pair in the '
     'certificate tree and press Request.', True),
    ('K_Install_No_Match', '此证书与USBKey上的任何密钥对都不匹配，未写入任何内容',
     'This certificate matches no key pair on the USBKey; nothing was written', True),
    ('K_Install_Replace', '该容器的这类证书位置已有证书。要替换吗？',
     'That container already holds a certificate of this kind. Replace it?', True),
    ('K_Install_OK', '证书已安装到容器', 'The certificate was installed in the container', True),
    ('K_Install_Error', '安装证书失败', 'Installing the certificate failed', True),
    ('K_Pair_mode1', '交换密钥对（无证书）', 'Key-exchange key pair (no certificate)', True),
    ('K_Pair_mode2', '签名密钥对（无证书）', 'Signature key pair (no certificate)', True),
    ('K_Valid_To', '有效期至', 'valid until', True),
    ('K_Cert_Expired', '已过期', 'expired', True),
    ('K_Expiry_Notice', '此USBKey上的以下证书已过期或即将过期：',
     'These certificates on the USBKey have expired or expire soon:', True),
    ('K_Init_Not_Taken', '此模块无法初始化该USBKey：初始化后新的SO PIN被拒绝',
     'This module cannot initialise the USBKey: it took the initialisation, then refused the new SO PIN', True),
    ('K_Init_Refused', '模块拒绝初始化该USBKey（已初始化的USBKey可能无法再次初始化）',
     'The module refused to initialise the USBKey (it may not initialise a key that is already initialised)', True),
    ('K_Init_Not_Supported', '此模块不支持初始化USBKey', 'This module cannot initialise USBKeys', True),
    # Initialising wipes more than the certificates: what else goes, counted by kind, asked
    # before the question about the certificates. Each count text holds one %1.
    ('K_Init_Wipes', '初始化还将清除USBKey上证书以外的内容：%1。',
     'Initialising also wipes what the USBKey holds besides certificates: %1.', True),
    ('K_Init_Wipe_Pair', '%1个密钥对', '%1 key pair', True),
    ('K_Init_Wipe_Pairs', '%1个密钥对', '%1 key pairs', True),
    ('K_Init_Wipe_Secret', '%1个秘密密钥', '%1 secret key', True),
    ('K_Init_Wipe_Secrets', '%1个秘密密钥', '%1 secret keys', True),
    ('K_Init_Wipe_Data', '%1个其他应用程序的数据对象', '%1 data object of another application', True),
    ('K_Init_Wipe_Datas', '%1个其他应用程序的数据对象', '%1 data objects of other applications', True),
    ('K_Init_Wipe_Other', '%1个其他对象', '%1 other object', True),
    ('K_Init_Wipe_Others', '%1个其他对象', '%1 other objects', True),
    ('K_Init_Wipe_Separator', '、', ', ', True),
    ('K_Init_Wipe_Unseen', '私有对象只有用用户PIN登录后才能看到，未计入其中，但也将被清除。',
     'Private objects show only after logging in with the user PIN: they are not counted, and are wiped too.',
     True),
    ('K_Init_Wipe_Unknown', '无法读取USBKey上的其他内容，初始化将清除USBKey上的全部内容。',
     'What else the USBKey holds cannot be read; initialising wipes all of it.', True),
    # The certificate page's selection no longer names what the key holds: another program
    # changed the key while the page showed it.
    ('K_Item_Changed', '所选内容已在USBKey上被更改，已重新读取USBKey，未执行任何操作',
     'What you selected has changed on the USBKey; it was read again and nothing was done', True),
    # The PKCS#11 module picked on the About page, and the module in use on the system
    # information page.
    ('S_PKCS11_Module', 'PKCS#11模块', 'PKCS#11 module', True),
    ('S_PKCS11_Maker', 'PKCS#11模块厂商', 'PKCS#11 maker', True),
    ('Module_Default', '语言文件指定的模块', 'Module named by the language files', True),
    ('Module_btn_Apply', '应用', 'Apply', True),
    ('K_Module_Load_Error', '无法加载所选的PKCS#11模块', 'The chosen PKCS#11 module cannot be loaded', True),
    ('K_Module_Fallback', '改用语言文件指定的模块', 'Using the module named by the language files instead', True),
    # Why a module picked on the About page did not start, and what runs instead; the mark
    # of a registered module the selector knows will not start.
    ('K_Module_Not_Found', '没有这个文件', 'There is no such file', True),
    ('K_Module_Not_Loadable', '该文件不是本系统可以加载的库，或缺少它所需的库',
     'The file is no library this system can load, or a library it needs is missing', True),
    ('K_Module_Not_Pkcs11', '该文件不是PKCS#11模块', 'The file is not a PKCS#11 module', True),
    ('K_Module_Refused', '模块启动失败', 'The module failed to start', True),
    ('K_Module_Kept', '继续使用当前的模块', 'Still using the module in use', True),
    ('K_Module_Wont_Start', '无法启动', 'does not start', True),
    # Another of our programs kept the key busy past the wait: no PIN was tried.
    ('K_Key_In_Use', '该USBKey正被其他程序使用', 'The key is in use by another program', True),
    ('K_Cli_No_Key', '没有这样的USBKey', 'No key has that name', True),
    ('K_Cli_Ambiguous', '该名称对应多个USBKey', 'More than one key has that name', True),
    ('K_Cli_Secret_Argument', '口令不从命令行或环境变量读取，请使用 --pin-fd N 或 --pin-stdin', 'A PIN is never taken from the command line or the environment: use --pin-fd N or --pin-stdin', True),
    ('K_Cli_No_Secret', '无法读取口令', 'The PIN cannot be read', True),
    ('K_Cli_Pin_Prompt', '用户口令', 'User PIN', True),
    ('K_Cli_New_Pin_Prompt', '新用户口令', 'New user PIN', True),
    ('K_Cli_Confirm_Pin_Prompt', '再次输入新用户口令', 'New user PIN again', True),
    ('K_Cli_Written', '已写入', 'Written', True),
    ('K_Cli_Pin_Taken', '口令正确', 'The PIN is correct', True),
    ('K_Cli_Output_Failed', '无法写出结果', 'The output cannot be written', True),
    ('K_Cli_Password_Prompt', 'PKCS#12文件的访问密码', 'Password of the PKCS#12 file', True),
    ('K_Cli_File_Missing', '文件不存在', 'There is no such file', True),
    ('K_Cli_File_Unreadable', '无法读取该文件', 'The file cannot be read', True),
    ('K_Cli_File_Too_Large', '文件过大，不是可导入的文件', 'The file is too large to be one to import', True),
    ('K_Cli_No_Container', 'USBKey上没有这个容器', 'The key has no container of that name', True),
    ('K_Cli_Kind_In_Use', '该容器的这类位置已有证书或密钥对，不会替换', 'That kind of the container already holds a certificate or a key pair; nothing is replaced', True),
    ('K_Cli_Imported', '证书已导入', 'The certificate was imported', True),
    ('K_Cli_Generated', '密钥对已生成，证书请求已写入', 'The key pair was made and its request written', True),
    ('K_Cli_Deleted', '容器已删除', 'The container was deleted', True),
    ('K_Cli_Container_Changed', '容器的内容已改变，未删除任何内容', 'The container no longer holds what was read; nothing was deleted', True),
    ('K_Cli_Confirm_Needed', '不在终端上运行时，须用 --yes 确认删除', 'Not on a terminal: confirm the deletion with --yes', True),
    ('K_Cli_Install_Occupied', '该容器的这类位置已有证书；用 --replace 替换', 'That kind of the container already holds a certificate; --replace replaces it', True),
    ('K_Cli_Importing', '正在导入', 'Importing', True),
    ('K_Cli_Generating', '正在生成密钥对', 'Making the key pair', True),
    ('K_Cli_Interrupted_Done', '已中断：操作已先在USBKey上完成', 'Interrupted: the operation was finished on the key first', True),
    ('K_Cli_Interrupted_Undone', '已中断：USBKey上未留下任何内容', 'Interrupted: nothing was left on the key', True),
    ('K_Cli_Init_Needs_Names', '初始化配置文件须给出USBKey名称（LabelName，或用 --label）和厂商（manufacture）',
     "The profile must give the key's name (LabelName, or --label) and its manufacturer (manufacture)", True),
    ('K_Cli_New_So_Pin_Optional', '新SO PIN（直接回车则保留原SO PIN）', 'New SO PIN (nothing keeps the SO PIN)', True),
    ('K_Cli_Needs_Yes', '初始化将清除USBKey，不在终端上运行时须给出 --yes',
     'Initialising wipes the key: without a terminal to ask on, it needs --yes', True),
    ('K_Cli_Init_Declined', '未初始化，USBKey保持原样', 'Not initialised: the key is as it was', True),
    ('K_Cli_Init_So_Pin_Kept', 'USBKey已初始化，但新SO PIN未能设置：SO PIN仍是初始化时给出的那个',
     'The key was initialised, but the new SO PIN could not be set: its SO PIN is still the one it was initialised with', True),
    ('K_Cli_Profile_Too_Large', '初始化配置文件过大', 'The profile is too large to be one', True),
    ('K_Cli_Iso_Writing', '正在写入ISO映像', 'Writing the ISO image', True),
    ('K_Cli_Iso_Stopped', '写入已中断：CD-ROM区保存着该映像的前%1 KB，之前的映像已不再保存',
     'Stopped: the CD-ROM area holds the first %1 KiB of the image, and nothing of the one before', True),
    ('K_Cli_Iso_Unchanged', 'CD-ROM区保持原样', 'The CD-ROM area is as it was', True),
    ('K_Cli_Iso_Damaged', 'CD-ROM区只保存着映像的一部分，请重新写入整个映像',
     'The CD-ROM area holds only part of an image: write the whole image again', True),
    # Keys coming and going, and a batch of keys prepared one after another.
    ('K_Cli_Key_Present', '已插入', 'present', True),
    ('K_Cli_Key_Arrived', '已插入新USBKey', 'arrived', True),
    ('K_Cli_Key_Left', '已拔出', 'left', True),
    ('K_Cli_Batch_Stopped_Pin', 'SO PIN错误，已停止：其余USBKey未被尝试', 'Wrong SO PIN: the batch stops, and no other key is tried with it', True),
    ('K_Cli_Batch_Stopped_Blocked', 'SO PIN已锁死，已停止：其余USBKey未被尝试', 'The SO PIN is blocked: the batch stops, and no other key is tried with it', True),
    ('K_Cli_Preparing', '正在准备USBKey', 'Preparing key', True),
    ('K_Cli_Prepared', '已准备完毕', 'prepared', True),
    ('K_Cli_Prepare_Failed', '准备失败', 'failed', True),
    ('K_Cli_Skipped_Done', '已跳过（清单中已完成）', 'skipped (done in the inventory)', True),
    ('K_Cli_Skipped_Not_Blank', '已跳过（USBKey上已有对象）', 'skipped (the key holds objects)', True),
    # A key pair's certificate from the organisation's certification authority.
    ('K_Cli_Enrol_Secret_Prompt', '注册口令（质询密码或CMP口令）', 'Enrolment secret (challenge password or CMP secret)', True),
    ('K_Cli_No_Waiting_Pair', '该容器的这类位置没有等待证书的密钥对', 'That kind of the container holds no key pair waiting for its certificate', True),
    ('K_Cli_Enrolling', '正在等待CA', 'Waiting for the CA', True),
    ('K_Cli_Enrolled', '证书已由CA签发并安装', 'The CA issued the certificate; it is installed', True),
    ('K_Cli_Enrol_Failed', 'CA未签发证书；密钥对仍在USBKey上等待证书，可再次发送请求', 'The CA issued no certificate; the key pair stays on the key, waiting, and the request can be sent again', True),
    ('K_Cli_Enrol_Cancelled', '已取消等待；密钥对仍在USBKey上等待证书', 'Waiting cancelled; the key pair stays on the key, waiting for its certificate', True),
    ('K_Cli_No_Enrol_Profile', '没有注册配置文件（Enrolment.ini）', 'No enrolment profile (Enrolment.ini)', True),
    ('K_Cli_Enrol_Profile_Invalid', '注册配置文件无效', 'The enrolment profile is not valid', True),
    ('K_Cli_Nothing_Due', '没有需要更新的证书', 'No certificate is due for renewal', True),
    ('K_Cli_Renewed', '已更新', 'renewed', True),
    ('K_Cli_Renew_Failed', '未更新', 'not renewed', True),
    # Enrolment with the organisation's certification authority, from the window.
    ('K_Enrol_Send', '发送给CA', 'Send to the CA', True),
    ('K_Enrol_Title', '发送给证书颁发机构', 'Send to the certification authority', True),
    ('K_Enrol_Challenge', '证书颁发机构给出的挑战密码：', 'The challenge password the CA gave you:', True),
    ('K_Enrol_Cmp_Secret', '证书颁发机构管理员为该参考号给出的密码：', "The secret the CA's administrator gave for the reference:", True),
    ('K_Enrol_Sending', '正在将请求发送给证书颁发机构...', 'Sending the request to the CA...', True),
    ('K_Enrol_Pending', '证书颁发机构正在等待人工审批，稍后将再次查询...', 'The CA holds the request for a person to approve; asking again...', True),
    ('K_Enrol_OK', '证书颁发机构已签发证书，并已安装到', 'The CA issued the certificate; it is installed in', True),
    ('K_Enrol_Offer_Chain', '是否将证书颁发机构的证书加入您的证书库，以便程序构建证书路径？这并不表示信任它们。',
     "Add the CA's certificates to your certificate store, so that programs can build the certificate's path? This does not make them trusted for anything.", True),
    ('K_Enrol_Chain_Failed', '证书颁发机构的证书未能加入证书库', "The CA's certificates could not be added to the certificate store", True),
    ('K_Enrol_Unreachable', '无法连接证书颁发机构', 'The CA cannot be reached', True),
    ('K_Enrol_Timeout', '证书颁发机构未在规定时间内应答', 'The CA did not answer in time', True),
    ('K_Enrol_Fingerprint', '证书颁发机构的证书与注册配置文件中的指纹不符，未发送任何内容',
     "The CA's certificate does not have the fingerprint the enrolment profile gives: nothing was sent", True),
    ('K_Enrol_Refused', '证书颁发机构拒绝了该请求', 'The CA refused the request', True),
    ('K_Enrol_Secret_Wrong', '证书颁发机构不接受该密码', 'The CA did not accept the password', True),
    ('K_Enrol_Other_Key', '证书颁发机构签发的证书不属于该密钥对，未安装', 'The CA issued a certificate for another key: it was not installed', True),
    ('K_Enrol_Answer_Invalid', '无法使用证书颁发机构的应答', "The CA's answer could not be used", True),
    ('K_Enrol_Key_Gone', '注册期间USBKey停止了应答', 'The key stopped answering during the enrolment', True),
    ('K_Enrol_Scep_Key', 'SCEP只能注册可签名和解密的RSA密钥对（交换证书类型）；请生成这样的密钥对，或使用CMP',
     'SCEP can enrol only RSA key pairs that sign and decrypt (the key-exchange kind): make one of those, or use CMP', True),
    ('K_Enrol_Cancelled', '注册已取消', 'The enrolment was cancelled', True),
    ('K_Enrol_Still_Pending', '证书颁发机构仍在等待审批，请稍后再次发送', 'The CA still holds the request for approval: send it again later', True),
    ('K_Enrol_Failed', '注册失败', 'The enrolment failed', True),
    ('K_Enrol_Left_Waiting', '密钥对仍保留在USBKey上，等待其证书；可以再次发送请求。',
     'The key pair stays on the key, waiting for its certificate: the request can be sent again.', True),
    ('K_Enrol_Profile_Invalid', '注册配置文件无法使用，因此不提供发送给CA。请检查文件中的以下项：',
     'The enrolment profile cannot be used, so sending to the CA is not offered. Look at these keys of the file:', True),
    ('K_Enrol_Renew', '续期', 'Renew', True),
    ('K_Enrol_Renew_Ask', '以下证书可以向证书颁发机构续期：将在同一容器中生成新的密钥对，新证书安装后才删除旧证书。是否立即续期？',
     'These certificates can be renewed with the CA: a new key pair is made in the same container, and the old certificate is removed only once the new one is installed. Renew now?', True),
    ('K_Enrol_Renewed', '证书已续期', 'The certificate was renewed', True),
    ('K_Enrol_Renew_Not_Offered', '该证书颁发机构的协议暂不支持续期：请生成新的密钥对并发送给CA',
     "This CA's protocol offers no renewal this program can make yet: make a new key pair and send it to the CA", True),
]

# Texts the program fills in with one number or list, in the place of their one %1.
ONE_ARGUMENT_TEXTS = ('K_Init_Wipes', 'K_Init_Wipe_Pair', 'K_Init_Wipe_Pairs', 'K_Init_Wipe_Secret',
                      'K_Init_Wipe_Secrets', 'K_Init_Wipe_Data', 'K_Init_Wipe_Datas', 'K_Init_Wipe_Other',
                      'K_Init_Wipe_Others', 'K_Cli_Iso_Stopped')

# The key library the shipped files name: the SoftHSM2 module serves as the built-in default
# key. The built-in texts keep their own values, so a start without language files reports
# that the module cannot be loaded.
SHIPPED_OVERRIDES = {
    'PKCS11Name': 'libsofthsm2.so',
    'CSP11Name': 'libsofthsm2.so',
}

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def quoted(value):
    # The reader drops blanks around a value and one pair of enclosing quotes; quoting keeps
    # leading and trailing blanks, and a value that itself starts and ends with a quote.
    if value != value.strip(' \t') or (len(value) >= 2 and value[0] == '"' and value[-1] == '"'):
        return '"' + value + '"'
    return value


# Labels that name an input field get one ASCII colon when captions are applied, so the
# Chinese file leaves out the full-width colon that these built-in texts end with.
COLON_LABELS = ('KeyName_Form_Lable', 'UPINSet_Form_NewPIN1', 'UPINSet_Form_NewPIN2',
                'Login_Form_label_keyname', 'Lonin_Form_lable_Key', 'UPINSet_Form_OldPIN')


def file_value(row, column):
    value = SHIPPED_OVERRIDES.get(row[0], row[column])
    if column == 1 and row[0] in COLON_LABELS:
        assert value.endswith('：'), row[0]
        value = value[:-1]
    return value


def lng_text(column):
    lines = ['[Caption]']
    for row in TEXTS + OWN_TEXTS:
        key, value = row[0], file_value(row, column)
        assert '\n' not in value and '\r' not in value, key
        lines.append(f'{key}={quoted(value)}')
    return '\r\n'.join(lines) + '\r\n'


def c_string(text):
    out = []
    for ch in text:
        if ch in '\\"':
            out.append('\\' + ch)
        elif ord(ch) < 0x20:
            out.append('\\x%02x' % ord(ch))
        else:
            out.append(ch)
    return 'u"' + ''.join(out) + '"'


def main():
    assert len(TEXTS) == 132 and len({r[0] for r in TEXTS + OWN_TEXTS}) == 132 + len(OWN_TEXTS)
    assert sum(1 for r in TEXTS if r[3]) == 43
    for row in TEXTS + OWN_TEXTS:
        for text in (row[1], row[2]):
            if row[0] in ('K_Try_Time', 'K_OldCheck'):
                assert text.count('%') == 1 and '%d' in text, row[0]
            elif row[0] in ONE_ARGUMENT_TEXTS:
                assert text.count('%') == 1 and '%1' in text, row[0]
            else:
                assert '%' not in text, row[0]

    with open(os.path.join(HERE, 'CHS_2052.lng'), 'wb') as f:
        f.write(b'\xff\xfe' + lng_text(1).encode('utf-16-le'))
    english = lng_text(2)
    english.encode('ascii')
    with open(os.path.join(HERE, 'EN_1033.lng'), 'wb') as f:
        f.write(english.encode('ascii'))

    inc = ['// Generated by languages/make_languages.py; edit the list there.',
           '// RES_TEXT(key, built-in text, read default is empty)']
    for key, zh, _en, empty in TEXTS + OWN_TEXTS:
        inc.append(f'RES_TEXT({key}, {c_string(zh)}, {"true" if empty else "false"})')
    with open(os.path.join(ROOT, 'i18n', 'ResStrsTable.inc'), 'w', encoding='utf-8') as f:
        f.write('\n'.join(inc) + '\n')


if __name__ == '__main__':
    main()
