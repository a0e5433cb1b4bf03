*** Keywords ***
Log In User
    [Arguments]    ${name}
    No Operation
