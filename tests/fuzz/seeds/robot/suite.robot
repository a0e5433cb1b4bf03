*** Settings ***
Library    SeleniumLibrary
Library    Collections
Library    libs/ExtraKeywords
Resource    ${CURDIR}/common.resource
Resource    %{HOME}/x.resource
Suite Setup    Open App
Test Template    NONE

*** Test Cases ***
Login Works    [Tags]    smoke
    ${x}=    Log In User    bob
    Given Log In User
    SeleniumLibrary.Open Browser    url
    FOR    ${i}    IN RANGE    3
        Log    ${i}
    END
    IF    ${x}    Do Thing    ELSE    Other Thing
    Log
    ...    continued
| Piped Test | Piped Step | arg |
Templated
    [Template]    Check Value
    1    2
    Not A Call    3

*** Keywords ***
Helper Kw
    [Arguments]    ${a}
    Helper Kw
    log_in_user
    # a comment
    LOG IN USER
